/*
 * Checks a persistent counter whose value lives in a small text file as a bare decimal number.
 * Opening only reads the file, falling back to 0 when there is no usable number, while next()
 * reads the file again under a lock, adds one, writes the result and returns it. The tests go from
 * parsing through a single advance to failed writes and overflow, and end with several counters,
 * threads and a second process drawing from one file without repeating a value.
 */
#include "store/epoch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/perch.hpp"
#include "support/tempdir.hpp"

namespace kiv::epoch {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Each text goes through parse and through a real file, and both must agree. Surrounding white
// space, one plus sign and leading zeros are accepted. Anything else, including a value one above
// the 64-bit maximum, loads as 0 rather than being clamped or cut short.
TEST(Epoch, LoadRule) {
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {"41\n", 41},
      {"  41  ", 41},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"++7", 0},
      {"4 1", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EpochCounter::parse(c.text), c.value) << c.text;
    TempDir dir;
    write_file(dir / "epoch", c.text);
    EXPECT_EQ(EpochCounter::open(dir / "epoch").current(), c.value) << c.text;
  }
  TempDir dir;
  // An invalid byte spoils the whole text: the result is 0, not the leading 4.
  write_file(dir / "epoch", "4\xff");
  EXPECT_EQ(EpochCounter::open(dir / "epoch").current(), 0u);
}

TEST(Epoch, FirstAdvanceCreatesDirectoryAndFile) {
  TempDir dir;
  const fs::path path = dir / "home" / "identity" / "epoch";
  EpochCounter c = EpochCounter::open(path);
  EXPECT_EQ(c.current(), 0u);
  // Opening must leave the disk untouched; the missing directories appear with the first advance.
  EXPECT_FALSE(fs::exists(path.parent_path()));
  ASSERT_EQ(c.next(), 1u);
  EXPECT_EQ(read_file(path), "1");
  struct stat st;
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask keeps just the permission bits: the new directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Epoch, AdvanceRewritesTheBareNumber) {
  TempDir dir;
  write_file(dir / "epoch", " 41\n");
  EpochCounter c = EpochCounter::open(dir / "epoch");
  ASSERT_EQ(c.next(), 42u);
  EXPECT_EQ(c.current(), 42u);
  EXPECT_EQ(read_file(dir / "epoch"), "42");
}

TEST(Epoch, DefaultIsInTheIdentityDirectory) {
  // The default path is not in a TempDir, so a leftover file would shift the count. It is removed
  // before and after.
  fs::remove(perch::epoch_path());
  EpochCounter c = EpochCounter::load();
  EXPECT_EQ(c.path(), perch::epoch_path());
  ASSERT_EQ(c.next(), 1u);
  EXPECT_EQ(EpochCounter::open_default().current(), 1u);
  fs::remove(perch::epoch_path());
}

TEST(Epoch, FailedWriteKeepsTheOldValue) {
  TempDir dir;
  fs::create_directory(dir / "epoch");  // a directory where the file should be: the rename fails
  EpochCounter c = EpochCounter::open(dir / "epoch");
  EXPECT_FALSE(c.next());
  // The value in memory moves only once the write has succeeded, so a failed advance uses up no
  // number.
  EXPECT_EQ(c.current(), 0u);
  write_file(dir / "file", "5");
  EpochCounter under_file = EpochCounter::open(dir / "file" / "epoch");  // the parent cannot be made
  EXPECT_FALSE(under_file.next());
  EXPECT_EQ(read_file(dir / "file"), "5");
}

TEST(EpochDeathTest, OverflowStopsWithoutWriting) {
  TempDir dir;
  write_file(dir / "epoch", "18446744073709551615\n");
  EpochCounter c = EpochCounter::open(dir / "epoch");
  // The statement runs in a child process and the pattern is matched against its standard error.
  // The parent's counter is untouched, but the file is shared, so the next check shows that the
  // child wrote nothing.
  EXPECT_DEATH((void)c.next(), "^epoch counter overflowed u64 \u2014 unreachable in any real lifetime\n");
  EXPECT_EQ(read_file(dir / "epoch"), "18446744073709551615\n");
}

TEST(Epoch, CountersOnOneFileNeverRepeatAValue) {
  TempDir dir;
  const fs::path path = dir / "epoch";
  EpochCounter a = EpochCounter::open(path);
  EpochCounter b = EpochCounter::open(path);  // both start from 0
  ASSERT_EQ(a.next(), 1u);
  ASSERT_EQ(b.next(), 2u);  // re-read under the lock
  // Counter a last returned 1 itself; it gives 3 because it picks up the 2 that b wrote.
  ASSERT_EQ(a.next(), 3u);
}

TEST(Epoch, ThreadsAndAnotherProcessShareOneSequence) {
  TempDir dir;
  const fs::path path = dir / "epoch";
  const fs::path child_log = dir / "child.txt";
  constexpr int kEach = 25;
  // Fork before any thread starts.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ostringstream out;
    EpochCounter c = EpochCounter::open(path);
    for (int i = 0; i < kEach; ++i) {
      auto v = c.next();
      // _exit ends the child without running the test program's exit handlers, and status 1 tells
      // the parent that an advance failed.
      if (!v) ::_exit(1);
      out << *v << "\n";
    }
    // The child's memory is not shared with the parent, so its values travel back through a file.
    write_file(child_log, out.str());
    ::_exit(0);
  }
  // Sized before the threads start, because each one holds a reference to its own element and
  // growth would move them.
  std::vector<std::vector<std::uint64_t>> seen(3);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&path, &mine] {
      EpochCounter c = EpochCounter::open(path);
      for (int i = 0; i < kEach; ++i) {
        auto v = c.next();
        if (v) mine.push_back(*v);
      }
    });
  }
  // Join before the assertions below: one that fails returns at once, and destroying a joinable
  // thread terminates the program.
  for (auto& t : threads) t.join();
  int status = 0;
  // Waiting for the child also ensures that its log is complete before it is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream in(read_file(child_log));
  for (std::uint64_t v; in >> v;) seen[0].push_back(v);
  std::set<std::uint64_t> all;
  std::size_t total = 0;
  for (const auto& s : seen) {
    all.insert(s.begin(), s.end());
    total += s.size();
  }
  // Four workers with 25 advances each give 100 values. If all are distinct and the largest is
  // 100, the sequence is 1 to 100 with no gap or repeat.
  EXPECT_EQ(total, 4u * kEach);
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(*all.rbegin(), 4u * kEach);
  EXPECT_EQ(read_file(path), std::to_string(4 * kEach));
}

}  // namespace
}  // namespace kiv::epoch
