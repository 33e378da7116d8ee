/*
 * Exercises the file lock through three outcomes: blocking until the holder lets go, giving up at
 * a deadline, and failing when the file cannot be created. Each test works in its own temporary
 * directory, and a lock is released by moving it into a local whose scope ends at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/filelock.hpp"
#include "support/poll.hpp"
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
  // The kernel lists a blocked flock request with "->" in /proc/locks: once the other thread's request
  // waits on this file, it provably has not got the lock.
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  // The colon and the space enclose the inode number, so inode 12 matches neither 112 nor 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto waiting = [&] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
  };
  test::poll_until(waiting, std::chrono::seconds(5));
  // Only after this holds does the next check mean something; before it, the other thread might
  // simply not have started.
  ASSERT_TRUE(waiting());
  EXPECT_FALSE(second_held.load());
  { auto released = std::move(*first); }
  // Joining first makes the flag final; the thread can end only once its blocked acquire has
  // returned.
  other.join();
  EXPECT_TRUE(second_held.load());
}

TEST(FileLock, AWaitWithADeadlineEndsWithoutTheLockWhileItIsHeldAndWithItOnceFree) {
  test::TempDir dir;
  auto lock_path = dir / ".lock";
  auto first = FileLock::acquire(lock_path);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto start = std::chrono::steady_clock::now();
  auto busy = FileLock::acquire_within(lock_path, start + std::chrono::milliseconds(30));
  ASSERT_TRUE(busy.has_value()) << busy.error().message;
  // Running out of time is not an error: the outer result succeeds and the inner one is empty.
  EXPECT_FALSE(busy->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  auto past = FileLock::acquire_within(lock_path, start);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
  { auto released = std::move(*first); }
  // The deadline has long passed here too, yet a free lock is still obtained, so at least one
  // attempt is made regardless of the time.
  auto free = FileLock::acquire_within(lock_path, start);
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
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
