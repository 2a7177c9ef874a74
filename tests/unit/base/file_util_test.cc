#include "file_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "file_test_support.h"

namespace lunvo {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using testing_support::InodeOf;
using testing_support::Listing;
using testing_support::ModeOf;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteText;

// ---- ReadSmallFile ----

// What the key file's reader tells apart: a missing file (by its errno)
// from one that cannot or must not be read.
TEST(ReadSmallFile, ReadsOnlySmallRegularFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  WriteText(dir / "four", "1234");
  WriteText(dir / "five", "12345");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string want_error;  // "@" stands for the path; empty: the content is read
    int want_errno = 0;
  } cases[] = {
      {"four", ""},
      {"five", "read @: larger than 4 bytes"},
      {"missing", "open @: No such file or directory", ENOENT},
      {"dir", "read @: Is a directory", EISDIR},
      {"fifo", "read @: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    auto got = ReadSmallFile(path, 4);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, ToBytes(ReadText(path)));
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = c.want_error;
    want.replace(want.find('@'), 1, path);
    EXPECT_EQ(got.error().text(), want);
    EXPECT_EQ(got.error().sys_errno(), c.want_errno);
  }
}

// ---- WriteNewFile ----

// The temporary file of a replacement is created, never reused: whatever
// already sits at its name (a planted link above all) is left alone.
TEST(WriteNewFile, NeverFollowsOrReusesWhatIsThere) {
  TempDir tmp;
  fs::path target = tmp.path() / "target";
  WriteText(target, "precious");
  fs::path link = tmp.path() / "link";
  fs::create_symlink(target, link);
  fs::path dangling = tmp.path() / "dangling";
  fs::create_symlink(tmp.path() / "nowhere", dangling);
  for (const fs::path& p : {link, dangling, target}) {
    SCOPED_TRACE(p.string());
    Status s = WriteNewFile(p.string(), ToBytes("key"), 0600);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().sys_errno(), EEXIST);
  }
  EXPECT_EQ(ReadText(target), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  ASSERT_TRUE(WriteNewFile((tmp.path() / "new").string(), ToBytes("key"), 0600));
  EXPECT_EQ(ReadText(tmp.path() / "new"), "key");
}

// ---- WriteFileAtomic ----

TEST(WriteFileAtomic, ReplacesTheFileByRename) {
  TempDir tmp;
  fs::path path = tmp.path() / "f";
  WriteText(path, "old");
  ino_t old_inode = InodeOf(path);
  std::ifstream reader(path);  // opened before the replacement

  ASSERT_TRUE(WriteFileAtomic(path.string(), ToBytes("new content"), 0640));
  EXPECT_EQ(ReadText(path), "new content");
  EXPECT_EQ(ModeOf(path), 0640);
  EXPECT_NE(InodeOf(path), old_inode);
  std::string seen((std::istreambuf_iterator<char>(reader)), {});
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"f"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
  TempDir tmp;
  fs::path path = tmp.path() / "k";
  fs::create_directory(path);
  WriteText(path / "inside", "x");

  Status s = WriteFileAtomic(path.string(), ToBytes("data"), 0600);
  ASSERT_FALSE(s);
  std::string dir = tmp.path().string();
  EXPECT_THAT(s.error().text(),
              MatchesRegex("rename " + dir + "/\\.k\\.[0-9a-f]{12} " + dir + "/k: .*"));
  EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"k"});
}

TEST(WriteFileAtomic, TemporaryNamesAreRandom) {
  // Two failing writes name their temporary files differently.
  TempDir tmp;
  fs::create_directory(tmp.path() / "k");
  WriteText(tmp.path() / "k" / "inside", "x");
  std::string a = WriteFileAtomic((tmp.path() / "k").string(), ToBytes("1"), 0600).error().text();
  std::string b = WriteFileAtomic((tmp.path() / "k").string(), ToBytes("1"), 0600).error().text();
  EXPECT_NE(a, b);
}

TEST(WriteFileAtomic, DirectoryCreationFailureIsReturnedUnchanged) {
  TempDir tmp;
  WriteText(tmp.path() / "file", "x");
  Status s = WriteFileAtomic((tmp.path() / "file" / "sub" / "k").string(), ToBytes("1"), 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + (tmp.path() / "file").string() + ": Not a directory");
  EXPECT_EQ(s.error().sys_errno(), ENOTDIR);
}

}  // namespace
}  // namespace lunvo
