#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/filelock.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

TEST(FileLock, ExcludesAnotherThreadOfTheSameProcess) {
  test::TempDir dir;
  auto lock_path = dir / ".lock";
  auto first = FileLock::acquire(lock_path);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = FileLock::acquire(lock_path);
    second_held = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_held.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(second_held.load());
}

TEST(FileLock, MissingDirectoryIsAnError) {
  test::TempDir dir;
  auto lock = FileLock::acquire(dir / "absent" / ".lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(lock.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
