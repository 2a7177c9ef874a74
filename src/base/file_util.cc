#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace lunvo {
namespace {

Status WriteAll(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// n_bytes (at most 16) random bytes from the system's secure source, as hex.
Result<std::string> RandomHex(std::size_t n_bytes) {
  std::uint8_t raw[16];
  if (::getentropy(raw, n_bytes) != 0) return Fail(Error::FromErrno("getentropy", errno));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n_bytes; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t max_size) {
  return ReadSmallFile(path, max_size, nullptr);
}

Result<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t max_size,
                                                const OpenedFileCheck& check) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    return Fail(Error::FromErrno("open " + path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  if (check) {
    if (auto ok = check(fd.get(), st); !ok) return Fail(ok.error());
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    out.insert(out.end(), buf, buf + n);
    if (out.size() > max_size) {
      return Fail("read " + path + ": larger than " + std::to_string(max_size) + " bytes");
    }
  }
}

Result<std::string> MoveAside(const std::string& path, std::string_view tag) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Result<std::string> digits = RandomHex(6);
    if (!digits) return Fail(digits.error());
    const std::string aside = path + "." + std::string(tag) + "-" + *digits;
    struct stat st;
    if (::lstat(aside.c_str(), &st) == 0) continue;  // taken: draw again
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return Fail(Error::FromErrno("rename " + path + " " + aside, errno));
    }
    return aside;
  }
  return Fail("rename " + path + ": no free name to move it to");
}

Status MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirectories(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine as long as it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, err));
  }
  return {};
}

Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + path, errno));
  Status s = WriteAll(fd.get(), data, path);
  if (s && ::fsync(fd.get()) != 0) s = Fail(Error::FromErrno("sync " + path, errno));
  if (s && ::close(fd.release()) != 0) s = Fail(Error::FromErrno("close " + path, errno));
  if (!s) ::unlink(path.c_str());  // ours, since it was created here: no half-written file
  return s;
}

Status WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
  std::size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto s = MakeDirectories(dir, 0700); !s) return s;
  Result<std::string> digits = RandomHex(6);
  if (!digits) return Fail(digits.error());
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + "." + *digits;
  if (auto s = WriteNewFile(tmp, data, mode); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  }
  return SyncDirectory(dir);
}

Status SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + dir, errno));
  // Some file systems cannot sync a directory at all; nothing more to do there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    return Fail(Error::FromErrno("sync " + dir, errno));
  return {};
}

}  // namespace lunvo
