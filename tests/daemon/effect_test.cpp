#include "daemon/broker/effect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "support/tempdir.hpp"

namespace kiv::effect {
namespace {

struct ReplayCase {
  const char* what;
  std::string file;
  bool done;
  bool pending;
};

TEST(EffectJournal, ReplayRules) {
  const ReplayCase cases[] = {
      {"pending only", "PENDING 0 5 net-dial\n", false, true},
      {"done only", "DONE 0 5\n", true, false},
      {"pending then done", "PENDING 0 5 net-dial\nDONE 0 5\n", true, false},
      {"done then pending stays done", "DONE 0 5\nPENDING 0 5 net-send\n", true, false},
      {"kind word and rest unread", "PENDING 0 5\n", false, true},
      {"runs of white space", "  PENDING\t0   5 x y\r\n\nDONE 0 5\n", true, false},
      // A last line without its line feed was cut short. The start of the DONE line of exactly one
      // pending op makes that op done; any other fragment is no record.
      {"cut-short done of the one pending op", "PENDING 0 5 net-dial\nDONE 0 5", true, false},
      {"cut-short done, one letter", "PENDING 0 5 net-dial\nD", true, false},
      {"cut-short done fits two pending ops", "PENDING 0 5 net-dial\nPENDING 0 57 net-dial\nDONE 0 5", false,
       true},
      {"cut-short done fits another op only", "PENDING 0 5 net-dial\nPENDING 0 7 net-dial\nDONE 0 7", false,
       true},
      {"cut-short done of a done op", "PENDING 0 5 net-dial\nDONE 0 5\nDONE 0 5", true, false},
      {"cut-short pending line", "PENDING 0 5 net-dial\nPENDING 0 6", false, true},
      {"cut-short only line", "DONE 0 5", false, false},
      {"skipped lines", "\npending 0 5 net-dial\nPENDING 5\nPENDING x 5 net-dial\nDONE 0 -5\nDONE 0\nX 0 5\n",
       false, false},
      {"number past u64", "DONE 0 18446744073709551616\nDONE 18446744073709551615 5\n", false, false},
      {"other scope", "DONE 1 5\n", false, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "effects.log", c.file);
    auto r = EffectJournal::replay(dir / "effects.log");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->done.count({0, 5}) == 1, c.done) << c.what;
    EXPECT_EQ(r->pending.count({0, 5}) == 1, c.pending) << c.what;
  }
}

TEST(EffectJournal, OpenCreatesDirAndFileAndRefusesInvalidUtf8) {
  test::TempDir dir;
  auto path = dir / "a" / "b" / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(test::read_file(path), "");

  test::write_file(dir / "bad.log", "DONE 0 5\n\xff\xfe\n");
  auto bad = EffectJournal::open(dir / "bad.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
}

TEST(EffectJournal, RunOnceWritesLinesAndSkipsDoneKeys) {
  test::TempDir dir;
  auto path = dir / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j);
  int runs = 0;
  auto ok = [&]() -> tl::expected<void, IoError> {
    ++runs;
    return {};
  };
  auto fail = [&]() -> tl::expected<void, IoError> {
    ++runs;
    return tl::unexpected(IoError::other("peer gone"));
  };

  EXPECT_EQ((*j)->run_once(0, 7, EffectKind::NetDial, ok), EffectOutcome::Applied);
  EXPECT_EQ((*j)->run_once(0, 7, EffectKind::NetDial, ok), EffectOutcome::AlreadyApplied);
  // All network effects share scope 0: a stream open with a dial's op id is already applied.
  EXPECT_EQ((*j)->run_once(0, 7, EffectKind::NetSend, ok), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs, 1);

  auto f = (*j)->run_once(0, 8, EffectKind::NetSend, fail);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "peer gone");
  EXPECT_TRUE((*j)->is_pending({0, 8}));
  EXPECT_EQ((*j)->run_once(0, 8, EffectKind::NetSend, ok), EffectOutcome::Applied);
  EXPECT_EQ(runs, 3);

  // Terminal input is journaled in memory only.
  EXPECT_EQ((*j)->run_once(3, 1, EffectKind::Pty, ok), EffectOutcome::Applied);
  EXPECT_EQ((*j)->run_once(3, 1, EffectKind::Pty, ok), EffectOutcome::AlreadyApplied);

  EXPECT_EQ(test::read_file(path),
            "PENDING 0 7 net-dial\nDONE 0 7\nPENDING 0 8 net-send\nPENDING 0 8 net-send\nDONE 0 8\n");

  // A reopened journal keeps the durable keys and forgets the in-memory ones.
  j->reset();
  auto again = EffectJournal::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->run_once(0, 8, EffectKind::NetSend, ok), EffectOutcome::AlreadyApplied);
  EXPECT_EQ((*again)->run_once(3, 1, EffectKind::Pty, ok), EffectOutcome::Applied);
  EXPECT_EQ(runs, 5);
}

TEST(EffectJournal, ReplayedPendingKeyRunsAgain) {
  test::TempDir dir;
  auto path = dir / "effects.log";
  test::write_file(path, "PENDING 0 5 net-dial\n");
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j);
  int runs = 0;
  EXPECT_EQ((*j)->run_once(0, 5, EffectKind::NetDial,
                           [&]() -> tl::expected<void, IoError> {
                             ++runs;
                             return {};
                           }),
            EffectOutcome::Applied);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(test::read_file(path), "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n");
}

// Two calls with one key that overlap: the second waits for the first and then finds it applied, so the
// effect happens once. When the first fails, the second runs the effect itself.
TEST(EffectJournal, OverlappingCallsWithOneKeyApplyOnce) {
  for (bool first_fails : {false, true}) {
    test::TempDir dir;
    auto j = EffectJournal::open(dir / "effects.log");
    ASSERT_TRUE(j);
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    std::atomic<int> runs{0};
    auto first = std::async(std::launch::async, [&] {
      return (*j)->run_once(0, 9, EffectKind::NetSend, [&]() -> tl::expected<void, IoError> {
        ++runs;
        entered.set_value();
        release_f.wait();
        if (first_fails) return tl::unexpected(IoError::other("boom"));
        return {};
      });
    });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
      return (*j)->run_once(0, 9, EffectKind::NetSend, [&]() -> tl::expected<void, IoError> {
        ++runs;
        return {};
      });
    });
    // Another key is not held up by the running one.
    EXPECT_EQ((*j)->run_once(0, 10, EffectKind::NetSend, [] { return tl::expected<void, IoError>(); }),
              EffectOutcome::Applied);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "second call must wait while the first runs";
    release.set_value();
    auto r1 = first.get();
    auto r2 = second.get();
    ASSERT_TRUE(r2);
    if (first_fails) {
      EXPECT_FALSE(r1);
      EXPECT_EQ(*r2, EffectOutcome::Applied);
      EXPECT_EQ(runs, 2);
    } else {
      EXPECT_EQ(*r1, EffectOutcome::Applied);
      EXPECT_EQ(*r2, EffectOutcome::AlreadyApplied);
      EXPECT_EQ(runs, 1);
    }
  }
}

tl::expected<void, IoError> no_op() {
  return {};
}

// A fragment left by a cut-short append is never glued to the next line: a cut DONE line is written
// whole, any other fragment is dropped.
TEST(EffectJournal, CutShortLinesAreDroppedBeforeTheNextAppend) {
  test::TempDir dir;
  auto path = dir / "effects.log";
  test::write_file(path, "PENDING 0 12 net-send\nDONE 0 1");  // cut from "DONE 0 12"
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(test::read_file(path), "PENDING 0 12 net-send\nDONE 0 12\n");
  EXPECT_EQ((*j)->run_once(0, 12, EffectKind::NetSend, no_op), EffectOutcome::AlreadyApplied);
  EXPECT_EQ((*j)->run_once(0, 1, EffectKind::NetSend, no_op), EffectOutcome::Applied);
  EXPECT_EQ(test::read_file(path), "PENDING 0 12 net-send\nDONE 0 12\nPENDING 0 1 net-send\nDONE 0 1\n");
  j->reset();
  test::write_file(path, "PENDING 0 1 net-send\nPENDING 0 1");
  j = EffectJournal::open(path);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(test::read_file(path), "PENDING 0 1 net-send\n");
  EXPECT_TRUE((*j)->is_pending({0, 1}));

  // A write cut short by the file size limit fails, and its part-line is gone before the next append.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  const std::string before = test::read_file(path);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = (*j)->run_once(0, 2, EffectKind::NetSend, no_op);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_FALSE((*j)->is_pending({0, 2}));
  EXPECT_EQ((*j)->run_once(0, 2, EffectKind::NetSend, no_op), EffectOutcome::Applied);
  EXPECT_EQ(test::read_file(path), before + "PENDING 0 2 net-send\nDONE 0 2\n");
}

// While one key's line is being forced to disk, queries and other keys go on; and each line is on disk
// before what it guards: PENDING before the effect runs, DONE before the call returns.
TEST(EffectJournal, FlushHoldsNoLockAndKeepsTheOrder) {
  test::TempDir dir;
  auto path = dir / "effects.log";
  std::promise<void> in_flush, release;
  auto release_f = release.get_future().share();
  std::atomic<int> flushes{0};
  std::mutex seen_mu;
  std::vector<std::string> flushed;  // the file's text at each flush
  auto j = EffectJournal::open(path, [&](int fd) {
    {
      std::lock_guard lock(seen_mu);
      flushed.push_back(test::read_file(path));
    }
    if (flushes++ == 0) {
      in_flush.set_value();
      release_f.wait();
    }
    return ::fdatasync(fd);
  });
  ASSERT_TRUE(j);
  int flushes_when_run = -1;
  auto slow = std::async(std::launch::async, [&] {
    return (*j)->run_once(0, 1, EffectKind::NetDial, [&]() -> tl::expected<void, IoError> {
      flushes_when_run = flushes.load();
      return {};
    });
  });
  in_flush.get_future().wait();
  auto query = std::async(std::launch::async, [&] { return (*j)->is_done({0, 1}); });
  auto other =
      std::async(std::launch::async, [&] { return (*j)->run_once(0, 2, EffectKind::NetSend, no_op); });
  const bool answered = query.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                        other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "a flush in progress held up a query or another key";
  EXPECT_FALSE(query.get());
  EXPECT_EQ(other.get(), EffectOutcome::Applied);
  EXPECT_EQ(slow.get(), EffectOutcome::Applied);
  EXPECT_EQ(flushes_when_run, 3) << "key 1's PENDING flush (and key 2's two) came before its effect";
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(flushed.size(), 4u);
  EXPECT_EQ(flushed[0], "PENDING 0 1 net-dial\n");
  EXPECT_EQ(flushed[3].substr(flushed[3].size() - 9), "DONE 0 1\n");
  EXPECT_TRUE((*j)->is_done({0, 1}));
}

}  // namespace
}  // namespace kiv::effect
