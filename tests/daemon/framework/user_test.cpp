// Local users by id and by name, and handing files and trees to a user. The ownership cases
// need root (as in CI); they are skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_user.h"
#include "forked.h"
#include "recording_log.h"

namespace {

namespace fs = boost::filesystem;

qv::LocalUser by_name(const std::string& name) {
  qv::LocalUser user;
  user.set_name(name);
  return user;
}

qv::LocalUser by_uid(std::int64_t uid) {
  qv::LocalUser user;
  user.set_uid(uid);
  return user;
}

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(LocalUser, ByIdAndByName) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  cf_user_t named(by_name("nobody"));
  EXPECT_EQ(named.uid(), nobody->pw_uid);
  EXPECT_EQ(named.to_string(), std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid));

  // The uid wins over the name and the group is looked up once, when first asked.
  qv::LocalUser both = by_uid(0);
  both.set_name("nobody");
  cf_user_t root(both);
  EXPECT_EQ(root.uid(), 0u);
  EXPECT_EQ(root.to_string(), "0");
  EXPECT_EQ(root.gid(), 0u);
  EXPECT_EQ(root.to_string(), "0:0");

  struct case_t {
    const char* name;
    std::function<void()> make;
    std::string text;
  };
  const std::vector<case_t> cases = {
      {"unknown name", [] { cf_user_t user(by_name("no-such-user-here")); },
       "getpwnam(\"no-such-user-here\"): No such user"},
      {"no field", [] { cf_user_t user{qv::LocalUser()}; }, "getpwnam(\"\"): No such user"},
      {"unknown uid", [] { cf_user_t(by_uid(3999999)).gid(); }, "getpwuid(3999999): No user with such uid"},
      // Taken as uid_t these would wrap to another account (2^32 to root) or to the id that
      // chown reads as "leave the owner".
      {"uid above the range", [] { cf_user_t user(by_uid(std::int64_t{1} << 32)); }, "uid 4294967296 is out of range"},
      {"uid -1", [] { cf_user_t user(by_uid(-1)); }, "uid -1 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.make();
      ADD_FAILURE() << "resolved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(cf_exception_code(e), qv::EC_UNEXPECTED_ERROR);
    }
  }
}

class Ownership : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    dir_ = fs::temp_directory_path() / fs::unique_path("cfown-%%%%%%%%");
    fs::create_directories(dir_);
    // Readable by nobody, for the child that switches to it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exe);
    cf_log_reset();
    cf_log_set(recorder_);
  }
  void TearDown() override {
    cf_log_reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<recording_log_t> recorder_ = std::make_shared<recording_log_t>();
};

TEST_F(Ownership, CreateFileForAnotherUser) {
  const fs::path file = dir_ / "daemon.log";
  cf_user_t nobody(by_name("nobody"));
  const auto result = run_forked([&] {
    nobody.create_file(file, 0600);
    if (setgid(nobody.gid()) != 0 || setuid(nobody.uid()) != 0) std::_Exit(10);
    std::ofstream out(file.string(), std::ios::app);
    out << "written as nobody\n";
    std::_Exit(out.good() ? 0 : 11);
  });
  EXPECT_EQ(result.status, 0);
  const auto st = lstat_of(file);
  EXPECT_EQ(st.st_uid, nobody.uid());
  EXPECT_EQ(st.st_gid, nobody.gid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file, or a symbolic link at the path, keeps its owner.
  const fs::path existing = dir_ / "existing";
  std::ofstream(existing.string()) << "x";
  const fs::path link = dir_ / "link";
  fs::create_symlink(existing, link);
  nobody.create_file(existing, 0600);
  nobody.create_file(link, 0600);
  EXPECT_EQ(lstat_of(existing).st_uid, 0u);
  EXPECT_EQ(lstat_of(link).st_uid, 0u);
  EXPECT_TRUE(recorder_->snapshot().empty());

  try {
    nobody.create_file(dir_ / "missing" / "x", 0600);
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(cf_exception_code(e), qv::EC_NO_SUCH_ENTRY);
  }
}

TEST_F(Ownership, WalkGivesTheTreeButNotWhatLinksPointAt) {
  const fs::path tree = dir_ / "cache";
  const fs::path outside = dir_ / "outside";
  const fs::path outside_dir = dir_ / "outside-dir";
  fs::create_directories(tree / "sub");
  fs::create_directories(outside_dir);
  std::ofstream((tree / "a").string()) << "a";
  std::ofstream((tree / "sub" / "b").string()) << "b";
  std::ofstream(outside.string()) << "o";
  fs::create_symlink(outside, tree / "link");
  fs::create_symlink(outside_dir, tree / "dirlink");

  cf_user_t nobody(by_name("nobody"));
  // Same uid, other group: still handed over.
  ASSERT_EQ(lchown((tree / "a").c_str(), nobody.uid(), 0), 0);

  nobody.take_ownership(tree);
  for (const fs::path& p : {tree, tree / "a", tree / "sub", tree / "sub" / "b"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(lstat_of(p).st_uid, nobody.uid());
    EXPECT_EQ(lstat_of(p).st_gid, nobody.gid());
  }
  for (const fs::path& p : {tree / "link", tree / "dirlink", outside, outside_dir}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(lstat_of(p).st_uid, 0u);
  }
  const auto lines = recorder_->snapshot();
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0 Ownership taken: \"" + tree.string() + "\""), lines.end());

  // A second walk has nothing to do and says nothing.
  nobody.take_ownership(tree);
  EXPECT_EQ(recorder_->snapshot().size(), 4u);
}

TEST_F(Ownership, WalkRefusesWhatIsNotADirectory) {
  std::ofstream((dir_ / "file").string()) << "x";
  fs::create_symlink(dir_, dir_ / "dirlink");
  cf_user_t nobody(by_name("nobody"));
  struct case_t {
    fs::path path;
    qv::ErrorCode code;
  };
  for (const auto& c : std::vector<case_t>{{dir_ / "file", qv::EC_NOT_A_DIRECTORY},
                                           {dir_ / "dirlink", qv::EC_NOT_A_DIRECTORY},
                                           {dir_ / "missing", qv::EC_NO_SUCH_ENTRY}}) {
    SCOPED_TRACE(c.path.string());
    try {
      nobody.take_ownership(c.path);
      ADD_FAILURE();
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(cf_exception_code(e), c.code);
    }
  }
  EXPECT_EQ(lstat_of(dir_ / "file").st_uid, 0u);
}

// The root directory is never walked, however it is spelled. Run as nobody, so that a walk
// that did start could change nothing.
TEST_F(Ownership, WalkNeverRunsOnTheRoot) {
  cf_user_t nobody(by_name("nobody"));
  const auto result = run_forked([&] {
    if (setgid(nobody.gid()) != 0 || setuid(nobody.uid()) != 0) std::_Exit(10);
    for (const char* root : {"/", "//", "/tmp/..", "/./"}) {
      try {
        nobody.take_ownership(root);
        std::printf("%s: walked\n", root);
      } catch (const fs::filesystem_error& e) {
        std::printf("%s: %d\n", root, static_cast<int>(cf_exception_code(e)));
      }
    }
    std::fflush(stdout);
    std::_Exit(0);
  });
  EXPECT_EQ(result.status, 0);
  const std::string invalid = std::to_string(static_cast<int>(qv::EC_INVALID_ARGUMENT));
  EXPECT_EQ(result.out, "/: " + invalid + "\n//: " + invalid + "\n/tmp/..: " + invalid + "\n/./: " + invalid + "\n");
}

// The run-as user races the walk: it owns the tree, so it can swap a directory inside it
// for a symbolic link to a folder outside, whose files have the same names, and back. The
// walk may fail on an entry that vanished, but it never hands over anything outside.
TEST_F(Ownership, WalkRacedByTheUserNeverLeavesTheTree) {
  cf_user_t nobody(by_name("nobody"));
  const fs::path tree = dir_ / "cache";
  const fs::path mid = tree / "mid";
  const fs::path outside = dir_ / "outside";
  constexpr int files = 200;
  fs::create_directories(mid);
  fs::create_directories(outside);
  for (int i = 0; i < files; ++i) {
    std::ofstream((mid / ("f" + std::to_string(i))).string()) << "in";
    std::ofstream((outside / ("f" + std::to_string(i))).string()) << "out";
  }
  ASSERT_EQ(::chown(tree.c_str(), nobody.uid(), nobody.gid()), 0);

  const fs::path link = tree / "link";
  const pid_t racer = fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    // Only system calls from here on: the child of a threaded process. The directory and
    // a link to the outside trade places atomically, so the name never goes missing.
    if (setgid(nobody.gid()) != 0 || setuid(nobody.uid()) != 0) _exit(10);
    if (::symlink(outside.c_str(), link.c_str()) != 0) _exit(11);
    for (;;)
      (void)::renameat2(AT_FDCWD, mid.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  int failed_walks = 0;
  int handed_over = 0;
  for (int round = 0; round < 30; ++round) {
    try {
      nobody.take_ownership(tree);
    } catch (const std::exception&) {
      ++failed_walks;
    }
    // Counted after each walk: the reset below reaches the outside files too, through
    // whichever name is the link at that moment.
    for (int i = 0; i < files; ++i) {
      if (lstat_of(outside / ("f" + std::to_string(i))).st_uid != 0) ++handed_over;
    }
    // Every file goes back to root, so that each walk has them all to hand over.
    for (const fs::path& dir : {mid, link}) {
      for (int i = 0; i < files; ++i)
        (void)::lchown((dir / ("f" + std::to_string(i))).c_str(), 0, 0);
    }
  }
  ::kill(racer, SIGKILL);
  int status = 0;
  ::waitpid(racer, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the racer could not switch to nobody";

  EXPECT_EQ(handed_over, 0) << "files outside the tree handed over; " << failed_walks << " of 30 walks failed";
  EXPECT_EQ(lstat_of(outside).st_uid, 0u);
}

}  // namespace
