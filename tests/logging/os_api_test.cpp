/*
 * Tests the os::api wrappers over POSIX calls: error texts and errno handling, numeric open flags
 * and their stdio mode strings, read, write and seek on descriptors, file attributes and types,
 * directories, removal and moving, and thread and process ids. Fixture tests run in a fresh
 * directory made by mkdtemp and removed in TearDown, with path() joining a name onto it. Failing
 * wrappers throw std::runtime_error with a text built like error_text.
 */
#include "os/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

class OsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and afterwards
    // holds the created path.
    char pattern[] = "/tmp/osapi-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on the directory before removal; errors go into ec and are
    // ignored so cleanup never fails a test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Builds the text the wrappers use for an errno value: strerror with its first letter lowercased,
// followed by " (errno=N)".
std::string error_text(int error) {
  std::string text = std::strerror(error);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text + " (errno=" + std::to_string(error) + ")";
}

TEST(OsApiErrors, Texts) {
  // Zero gets a fixed text in both forms; get_std_error returns strerror unchanged while
  // get_last_error uses the lowercased form with the number.
  EXPECT_EQ(os::api::get_std_error(0), "no errors detected");
  EXPECT_EQ(os::api::get_std_error(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(os::api::get_last_error(0), "no errors detected");
  EXPECT_EQ(os::api::get_last_error(ENOENT), error_text(ENOENT));
  EXPECT_EQ(errno, ENOENT);  // the numbered form leaves its number in errno

  errno = EACCES;
  EXPECT_EQ(os::api::get_last_error(), error_text(EACCES));
  EXPECT_EQ(errno, EACCES);

  {
    // The saver puts EPERM back into errno when it leaves scope, undoing the errno = 0 set inside.
    os::api::error_saver_t saver(EPERM);
    errno = 0;
  }
  EXPECT_EQ(errno, EPERM);
}

TEST_F(OsApi, OpenFlags) {
  // None of 0 to 3 is accepted; the message names the rejected value.
  for (int flags : {0, 1, 2, 3}) {
    try {
      os::api::open_file(path("f"), flags);
      FAIL() << "flags " << flags;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid open flags " + std::to_string(flags));
    }
  }

  // 9: create + write; a missing file is created.
  int fd = os::api::open_file(path("f"), 9);
  EXPECT_EQ(os::api::write(fd, "hello", 5), 5);
  os::api::close_file(fd);
  EXPECT_EQ(os::api::file_size(path("f")), 5u);

  // 9 again appends nothing by itself but keeps the content; 11 also truncates.
  fd = os::api::open_file(path("f"), 9);
  os::api::close_file(fd);
  EXPECT_EQ(os::api::file_size(path("f")), 5u);
  // 11 truncates the existing five bytes to zero.
  fd = os::api::open_file(path("f"), 11);
  os::api::close_file(fd);
  EXPECT_EQ(os::api::file_size(path("f")), 0u);

  // Read-only open of a missing file fails with the error text of ENOENT.
  try {
    os::api::open_file(path("missing"), 4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), error_text(ENOENT));
  }
}

TEST_F(OsApi, ReadWriteSeek) {
  // 1 | 12 is 13, which the stdio table maps to "a+"; 0600 is the mode for the created file.
  const int fd = os::api::open_file(path("data"), 1 | 12, 0600);
  EXPECT_TRUE(os::api::is_file_exists(fd));
  EXPECT_EQ(os::api::write(fd, "0123456789", 10), 10);
  // Seek returns the new absolute offset.
  EXPECT_EQ(os::api::seek_file(fd, os::api::seek_begin, 2), 2);
  char buffer[4] = {};
  EXPECT_EQ(os::api::read(fd, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  // The read left the offset at 5, so moving 1 from the current position gives 6.
  EXPECT_EQ(os::api::seek_file(fd, os::api::seek_current, 1), 6);
  // From the end of ten bytes, -1 gives 9.
  EXPECT_EQ(os::api::seek_file(fd, 7, -1), 9);  // any other direction counts from the end
  ::unlink(path("data").c_str());
  // Once the name is unlinked the check reports false although fd is still open.
  EXPECT_FALSE(os::api::is_file_exists(fd));
  os::api::close_file(fd);
  EXPECT_FALSE(os::api::is_file_exists(fd));
}

TEST_F(OsApi, AttributesAndTypes) {
  std::ofstream(path("file")) << "abc";
  os::api::file_attributes attributes;
  os::api::get_file_attributes(path("file"), attributes);
  EXPECT_EQ(attributes.type, os::api::ft_regular);
  EXPECT_EQ(attributes.size, 3u);
  EXPECT_GT(attributes.mtime, 0);
  EXPECT_TRUE(os::api::is_regular_file(path("file")));
  EXPECT_FALSE(os::api::is_directory(path("file")));
  EXPECT_TRUE(os::api::is_directory(dir_.string()));

  try {
    os::api::is_directory(path("missing"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), error_text(ENOENT));
  }
  EXPECT_THROW(os::api::file_size(path("missing")), std::runtime_error);

  fs::create_symlink(path("file"), path("link"));
  struct stat st {};
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  // lstat describes the link itself, so get_file_type sees a symlink; the fifo below is reported
  // through get_file_attributes.
  EXPECT_EQ(os::api::get_file_type(st), os::api::ft_symlink);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  os::api::get_file_attributes(path("fifo"), attributes);
  EXPECT_EQ(attributes.type, os::api::ft_fifo);
}

TEST_F(OsApi, DirectoriesRemoveAndMove) {
  EXPECT_FALSE(os::api::path_exists(path("sub")));
  os::api::create_directory(path("sub"), 0700);
  EXPECT_TRUE(os::api::path_exists(path("sub")));
  EXPECT_THROW(os::api::create_directory(path("sub")), std::runtime_error);

  std::ofstream(path("sub/inner")) << "x";
  // A directory with an entry in it cannot be removed and throws.
  EXPECT_THROW(os::api::remove(path("sub")), std::runtime_error);  // not empty

  ::chmod(path("sub/inner").c_str(), 0400);
  // A file without write permission is still removed, and remove returns true.
  EXPECT_TRUE(os::api::remove(path("sub/inner")));  // read-only file
  EXPECT_FALSE(os::api::path_exists(path("sub/inner")));
  EXPECT_TRUE(os::api::remove(path("sub")));
  // A missing path returns false instead of throwing.
  EXPECT_FALSE(os::api::remove(path("sub")));  // missing

  std::ofstream(path("a")) << "a";
  os::api::move(path("a"), path("b"));
  EXPECT_FALSE(os::api::path_exists(path("a")));
  EXPECT_TRUE(os::api::path_exists(path("b")));
  EXPECT_THROW(os::api::move(path("a"), path("c")), std::runtime_error);
}

TEST(OsApiStdio, OpenModes) {
  const struct {
    int flags;
    const char* mode;
  } cases[] = {{4, "r"}, {12, "r+"}, {9, "a"}, {11, "w"}, {13, "a+"}, {15, "w+"}, {8, ""}, {1, ""}, {0, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(os::api::cstdio::open_mode_str(c.flags), c.mode) << "flags " << c.flags;
  }
}

TEST_F(OsApi, StdioStreams) {
  const int fd = os::api::open_file(path("s"), 1 | 2 | 12, 0600);
  // 15 is the 1 | 2 | 12 used to open the descriptor and maps to "w+".
  FILE* stream = os::api::cstdio::fdopen(fd, 15);
  EXPECT_EQ(os::api::cstdio::fwrite(stream, "abcdef", 6), 6u);
  os::api::cstdio::fflush(stream);
  EXPECT_EQ(os::api::cstdio::fseek(stream, os::api::seek_begin, 1), 1);
  char buffer[8] = {};
  // After seeking to 1 only five of the six bytes remain, so the 8-byte read comes back short.
  EXPECT_EQ(os::api::cstdio::fread(stream, buffer, sizeof buffer), 5u);  // short at the end
  EXPECT_EQ(std::string(buffer, 5), "bcdef");
  // Direction 5 is neither begin nor current, so offset 0 counts from the end of six bytes, giving
  // 6.
  EXPECT_EQ(os::api::cstdio::fseek(stream, 5, 0), 6);
  EXPECT_EQ(os::api::cstdio::fclose(stream), 0);

  const int other = os::api::open_file(path("s"), 4);
  // Flags 8 map to an empty mode string, for which fdopen throws.
  EXPECT_THROW(os::api::cstdio::fdopen(other, 8), std::runtime_error);  // empty mode text
  os::api::close_file(other);
}

TEST(OsApiIds, ThreadAndProcessIds) {
  const auto mine = os::api::gettid();
  // In one thread gettid and systid agree; another thread gets a different id.
  EXPECT_EQ(mine, os::api::systid());
  const auto other = std::async(std::launch::async, [] { return os::api::gettid(); }).get();
  EXPECT_NE(mine, other);
  EXPECT_EQ(os::api::getpid(), ::getpid());
  EXPECT_EQ(os::api::getpid(), os::api::syspid());
}

// The thread id is taken once per thread; a forked child's thread has its own.
TEST(OsApiIds, AForkedChildTakesItsOwnThreadId) {
  const auto parent = os::api::gettid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child needs an id equal to systid and unlike the parent's, and reports the result
    // through its exit code; _exit ends it without running atexit handlers or flushing stdio
    // buffers copied from the parent.
    const bool own = os::api::gettid() == os::api::systid() && os::api::gettid() != parent;
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent keeps its own id after the fork.
  EXPECT_EQ(os::api::gettid(), parent);
}

}  // namespace
