// Small-file helpers: reading a file whole, creating a directory chain and
// writing files so that a reader sees either the old or the new content.
// Error texts name the failing call and the path, as "open /a/b: ...".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace lunvo {

// Reads the file at path whole: only a regular file (a FIFO at the path
// must not block forever) of at most max_size bytes. A directory reads as
// the read error it would give ("read <path>: Is a directory"). A missing
// file fails with the open error, whose sys_errno() is ENOENT.
Result<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t max_size);

// The same, with a check of the opened file (its descriptor and fstat)
// before anything is read from it: what is checked is the file that is
// read, not whatever the path names a moment later. The check's error is
// returned as it is.
using OpenedFileCheck = std::function<Status(int fd, const struct stat& st)>;
Result<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t max_size,
                                                const OpenedFileCheck& check);

// mkdir -p with the given mode for every directory it creates; existing
// directories keep their mode.
Status MakeDirectories(const std::string& dir, mode_t mode);

// Creates path, which must not exist (not even as a symbolic link), writes
// data to it and forces it to disk. On failure nothing is left behind.
Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> data, mode_t mode);

// Replaces the file at path as a whole: writes a temporary file next to it
// ("." + name + "." + 12 hex digits, with the given mode) and renames it
// over path, then syncs the directory. Missing directories are created with
// mode 0700.
Status WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data, mode_t mode);

// Renames the file at path to path + "." + tag + "-" + 12 hex digits, a name
// not in use, and returns that name: the file is kept, out of the way.
Result<std::string> MoveAside(const std::string& path, std::string_view tag);

// Makes the directory entries of dir (a rename into it) durable.
Status SyncDirectory(const std::string& dir);

}  // namespace lunvo
