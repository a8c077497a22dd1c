// The per-account outbound lock file in the data directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/parts/outbound_queue.hpp"
#include "quillpost_store/store.hpp"
#include "test_support.hpp"

namespace quillpost_store::testing {
namespace {

class OutboundLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    store_.emplace(std::move(*opened));
  }
  std::filesystem::path lock_path(std::int64_t account) { return outbound_lock_path(dir_.path(), account); }

  TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(OutboundLockTest, OneHolderPerAccountAndTheFileStays) {
  auto first = lock_outbound_file(*store_, 7);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ(lock_path(7).filename(), "outbound-7.lock");
  struct stat info {};
  ASSERT_EQ(::stat(lock_path(7).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  { std::ofstream(lock_path(7), std::ios::app) << "kept"; }

  auto second = lock_outbound_file(*store_, 7);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), StoreError::busy());
  auto other = lock_outbound_file(*store_, 8);
  EXPECT_TRUE(other.has_value());

  first->close();
  auto again = lock_outbound_file(*store_, 7);
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(std::filesystem::file_size(lock_path(7)), 4u);
}

// Sending, replay and transfers (the sync engine's lock with its replay slot) and account erasure (the
// bare file) must shut each other out, so both take the one file the store names.
TEST_F(OutboundLockTest, TheReplayLockAndTheBareFileAreOneLock) {
  {
    auto engine = send_replay::lock_outbound(*store_, 7);
    ASSERT_TRUE(engine.has_value()) << engine.error().debug_string();
    EXPECT_EQ(engine->context.account_id, 7);
    EXPECT_FALSE(engine->context.active.has_value());
    auto bare = lock_outbound_file(*store_, 7);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error(), StoreError::busy());
    EXPECT_TRUE(std::filesystem::exists(lock_path(7)));
  }
  {
    auto bare = lock_outbound_file(*store_, 7);
    ASSERT_TRUE(bare.has_value());
    auto engine = send_replay::lock_outbound(*store_, 7);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), StoreError::busy());
  }
  EXPECT_TRUE(send_replay::lock_outbound(*store_, 7).has_value());
}

// The lock path is opened like any other path: a link there is followed, the file it names is created
// when missing and carries the lock, so a second holder through either name is shut out.
TEST_F(OutboundLockTest, ALinkAtTheLockPathLocksTheFileItNames) {
  const auto target = dir_.path() / "elsewhere.lock";
  std::filesystem::create_symlink(target, lock_path(9));
  auto held = lock_outbound_file(*store_, 9);
  ASSERT_TRUE(held.has_value()) << held.error().debug_string();
  ASSERT_TRUE(std::filesystem::exists(target));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto through_target = LockFile::open(target, 0600);
  ASSERT_TRUE(through_target.has_value());
  EXPECT_FALSE(through_target->try_lock_exclusive().value());
  auto again = lock_outbound_file(*store_, 9);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StoreError::busy());
}

TEST_F(OutboundLockTest, APathWithANulByteIsAnIoFailureSayingSo) {
  auto refused = LockFile::open(dir_.path() / std::string("outbound-\0-7.lock", 17), 0600);
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), StoreErrorKind::Io);
  EXPECT_EQ(refused.error().io_error()->message(), "file name contained an unexpected NUL byte");
}

TEST_F(OutboundLockTest, AnUnwritableDirectoryIsAnIoFailureNotBusy) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::filesystem::permissions(dir_.path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto refused = lock_outbound_file(*store_, 11);
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Io);
}

}  // namespace
}  // namespace quillpost_store::testing
