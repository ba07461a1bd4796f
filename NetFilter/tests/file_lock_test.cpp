// The Linux file lock that keeps to one daemon at a time, against real files.
#include "platform/linux/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "eventually.h"

namespace netfilter::linux_platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Gives each test a fresh directory and a lock path in it where nothing exists yet, so no lock
// file is left over from another test.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qf-file-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "daemon.lock").string();
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileLockTest, OneHolderAtATimeAndTheNextOnceItLetsGo) {
  FileLock first = lockExclusively(path_, milliseconds(0));
  ASSERT_GE(first.fd, 0) << first.error;
  // With the flag set, the descriptor closes on exec, so a program started by the holder cannot
  // inherit it.
  EXPECT_NE(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Held: the next one waits its time out and says so.
  FileLock refused = lockExclusively(path_, milliseconds(150));
  EXPECT_EQ(refused.fd, -1);
  EXPECT_TRUE(refused.heldElsewhere);
  EXPECT_NE(refused.error.find(path_), std::string::npos) << refused.error;

  // Let go during the wait, in its first pause: the waiter has it.
  int pauses = 0;
  FileLock next = lockExclusively(path_, netfilter::testing::kHang, [&](milliseconds) {
    // Closes on the first pause only: a second close could hit another file that had since been
    // given the same number.
    if (pauses++ == 0) ::close(first.fd);
    return false;
  });
  ASSERT_GE(next.fd, 0) << next.error;
  ASSERT_GE(pauses, 1) << "the lock was had without waiting for it: this tested nothing";
  EXPECT_TRUE(lockExclusively(path_, milliseconds(0)).heldElsewhere);
  ::close(next.fd);
}

TEST_F(FileLockTest, APauseThatAsksToEndTheWaitEndsItAtOnce) {
  FileLock held = lockExclusively(path_, milliseconds(0));
  ASSERT_GE(held.fd, 0) << held.error;
  int pauses = 0;
  // The callback gives false, false, then true, and held stays open throughout, so only the
  // callback can end this wait before kHang.
  FileLock stopped =
      lockExclusively(path_, netfilter::testing::kHang, [&pauses](milliseconds) { return ++pauses == 3; });
  EXPECT_EQ(stopped.fd, -1);
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_TRUE(stopped.heldElsewhere);
  EXPECT_EQ(pauses, 3);
  ::close(held.fd);
}

TEST_F(FileLockTest, ASymbolicLinkAtThePathIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, path_);
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave elsewhere behind, which the last check would find.
  FileLock lock = lockExclusively(path_, milliseconds(0));
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.heldElsewhere);
  EXPECT_NE(lock.error.find(path_), std::string::npos) << lock.error;
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace netfilter::linux_platform
