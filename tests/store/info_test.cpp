/*
 * Checks how changes to the record in info.json come out on disk, using real files in temporary
 * directories. A table sends the viewer, flag and label updaters through one dispatcher and
 * compares the whole file text before and after, so member order and number form are pinned along
 * with the values. The other tests cover a record that does not exist, a write followed by a read,
 * and three updaters working on one record at once from two threads and a forked process. Each
 * test starts from its own directory, and the base text is the only data they share.
 */
#include "store/info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/tempdir.hpp"

namespace kiv::info {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Five members with the closing brace left off, so that a case can append further members and
// close the object itself: kBase + "}" is a complete record, kBase + R"(,"viewer_count":5})" the
// same record with one member more.
const std::string kBase = R"({"id":"m1","started":"t0","pid":4242,"session_id":"s1","state":"running")";

enum class Op { Viewers, Flag, Label };

// One row of the table. A trailing {} leaves an optional empty, so in the last place it means that
// the update has to fail.
struct UpdateCase {
  const char* what;
  std::string before;
  Op op;
  // Read by two operations: Viewers takes it as the number, Flag takes zero as clear and anything
  // else as set. Label ignores it.
  std::uint32_t count;
  // Used by Label alone; an empty optional asks for the removal of "driven_by".
  std::optional<std::string> label;
  std::optional<std::string> after;  // none: the update fails and the file stays as it was
};

tl::expected<void, IoError> apply(const fs::path& dir, const UpdateCase& c) {
  switch (c.op) {
    case Op::Viewers:
      return update_info_int(dir, c.count);
    case Op::Flag:
      return update_info_flag(dir, c.count != 0);
    case Op::Label:
      return update_info_value(dir, c.label);
  }
  // Reached only when op holds none of the enumerators. A default-constructed expected<void>
  // counts as success.
  return {};
}

TEST(InfoRecord, FieldUpdates) {
  // Accepted input is written back in one fixed order, whatever order it came in; unknown keys and
  // null optionals disappear. Limits are tested at their edges: 18446744073709551615 is 2^64 - 1
  // and passes as last_active_ms, one more fails; 4294967296 is 2^32 and fails as a pid, as does
  // 42.0 although its value is whole. A text pid "77" stays text. The array form needs at least
  // nine positions, and 21 are too many; after an update it is stored as an object. A repeated key
  // is an error, not a case of the last one winning.
  const UpdateCase cases[] = {
      {"viewer count set", kBase + "}", Op::Viewers, 3, {}, kBase + R"(,"viewer_count":3})"},
      {"viewer count 0 removes", kBase + R"(,"viewer_count":5})", Op::Viewers, 0, {}, kBase + "}"},
      {"flag set", kBase + "}", Op::Flag, 1, {}, kBase + R"(,"input_backpressure":true})"},
      {"flag clear removes", kBase + R"(,"input_backpressure":true})", Op::Flag, 0, {}, kBase + "}"},
      {"flag false on disk is dropped by a clear",
       kBase + R"(,"input_backpressure":false})",
       Op::Flag,
       0,
       {},
       kBase + "}"},
      {"label set", kBase + "}", Op::Label, 0, "ctl \"A\"\\", kBase + R"(,"driven_by":"ctl \"A\"\\"})"},
      {"no label removes", kBase + R"(,"driven_by":"x"})", Op::Label, 0, {}, kBase + "}"},
      {"stored order, unknown keys dropped, text pid kept",
       R"({"zzz":[1],"viewer_count":2,"state":"r","pid":"77","session_id":"s","started":"t","id":"i",)"
       R"("input_backpressure":true})",
       Op::Label, 0, "c",
       R"({"id":"i","started":"t","pid":"77","session_id":"s","state":"r","driven_by":"c","viewer_count":2,)"
       R"("input_backpressure":true})"},
      {"null optional left out",
       kBase + R"(,"cwd":null,"status":"ok"})",
       Op::Viewers,
       1,
       {},
       kBase + R"(,"status":"ok","viewer_count":1})"},
      {"every field carried through",
       kBase + R"(,"parent_pid":1,"cwd":"/w/\u00e9","status":"s","last_active_ms":18446744073709551615,)"
               R"("rest_state":"r","dormant_since_ms":2,"auto_suspend_after_ms":3,"resources":"x",)"
               R"("home_subnet":"h","adapter":"a","psyche_host_error":{"ts":"t","reason":"r","attempts":4},)"
               R"("controllable":false})",
       Op::Flag,
       1,
       {},
       kBase + R"(,"parent_pid":1,"cwd":"/w/)"
               "\xc3\xa9"
               R"(","status":"s","last_active_ms":18446744073709551615,)"
               R"("rest_state":"r","dormant_since_ms":2,"auto_suspend_after_ms":3,"resources":"x",)"
               R"("home_subnet":"h","adapter":"a","psyche_host_error":{"reason":"r","ts":"t","attempts":4},)"
               R"("controllable":false,"input_backpressure":true})"},
      {"array form, nine positions",
       R"(["m1","t0",4242,"s1","running",null,null,null,null])",
       Op::Viewers,
       2,
       {},
       kBase + R"(,"viewer_count":2})"},
      {"array form with a host error array",
       R"(["m1","t0",4242,"s1","running",null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"(["r","t",1]])",
       Op::Viewers,
       0,
       {},
       kBase + R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":1}})"},
      {"array form, eight positions",
       R"(["m1","t0",4242,"s1","running",null,null,null])",
       Op::Viewers,
       2,
       {},
       {}},
      {"array form, 21 positions",
       R"(["m1","t0",4242,"s1","running",null,null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,null])",
       Op::Viewers,
       2,
       {},
       {}},
      {"negative pid",
       R"({"id":"m1","started":"t0","pid":-1,"session_id":"s1","state":"running"})",
       Op::Viewers,
       1,
       {},
       {}},
      {"pid above u32",
       R"({"id":"m1","started":"t0","pid":4294967296,"session_id":"s1","state":"r"})",
       Op::Viewers,
       1,
       {},
       {}},
      {"fractional pid",
       R"({"id":"m1","started":"t0","pid":42.0,"session_id":"s1","state":"r"})",
       Op::Viewers,
       1,
       {},
       {}},
      {"host error without attempts",
       kBase + R"(,"psyche_host_error":{"reason":"r","ts":"t"}})",
       Op::Flag,
       1,
       {},
       {}},
      {"repeated key", kBase + R"(,"state":"again"})", Op::Flag, 1, {}, {}},
      {"missing required key",
       R"({"id":"m1","started":"t0","pid":1,"session_id":"s1"})",
       Op::Flag,
       1,
       {},
       {}},
      {"last_active_ms above u64", kBase + R"(,"last_active_ms":18446744073709551616})", Op::Flag, 1, {}, {}},
      {"trailing text", kBase + "} x", Op::Flag, 1, {}, {}},
      {"not UTF-8", kBase + ",\"cwd\":\"\xff\"}", Op::Flag, 1, {}, {}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "info.json", c.before);
    auto r = apply(dir.path(), c);
    if (c.after) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(dir / "info.json"), *c.after);
    } else {
      ASSERT_FALSE(r);
      // Text that cannot be parsed gives the same kind and message as a missing file, so callers
      // cannot tell the two apart from the error.
      EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
      EXPECT_EQ(r.error().message, "info.json absent or unreadable");
      // Even malformed text has to stay byte for byte, which rules out an updater that truncates
      // or rewrites the file before it has parsed it.
      EXPECT_EQ(read_file(dir / "info.json"), c.before);
    }
  }
}

// An update changes a record that exists and does not start a new one. With the directory present
// only the lock file appears; with the directory missing too, nothing is made at all.
TEST(InfoRecord, AbsentRecordIsNeverCreated) {
  TempDir dir;
  auto r = update_info_int(dir.path(), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "info.json absent or unreadable");
  EXPECT_FALSE(fs::exists(dir / "info.json"));
  // The lock file is created before the record is found to be absent, and it stays behind, empty.
  // A directory listing after a failed update therefore is not empty.
  ASSERT_TRUE(fs::exists(dir / ".info.lock"));
  EXPECT_EQ(fs::file_size(dir / ".info.lock"), 0u);
  EXPECT_FALSE(read_info(dir.path()));

  auto missing = update_info_flag(dir / "absent", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(InfoRecord, WriteThenReadRoundTrips) {
  TempDir dir;
  // started, session_id and state are left at their defaults and are written as empty strings,
  // while optionals without a value are left out of the text.
  InfoJson rec;
  rec.id = "i";
  rec.pid = PidValue::of_text("p");
  rec.psyche_host_error = PsycheHostError{"why", "when", 2};
  rec.controllable = true;
  ASSERT_TRUE(write_info(dir.path(), rec));
  EXPECT_EQ(read_file(dir / "info.json"),
            R"({"id":"i","started":"","pid":"p","session_id":"","state":"",)"
            R"("psyche_host_error":{"reason":"why","ts":"when","attempts":2},"controllable":true})");
  EXPECT_EQ(read_info(dir.path()), rec);
  // The byte 0xFF cannot occur in UTF-8, so the record has no valid JSON form and the write must
  // report failure.
  rec.cwd = "\xff";
  EXPECT_FALSE(write_info(dir.path(), rec));
}

// Counts its updates in "last_active_ms"; every updater's increments must survive.
TEST(InfoRecord, ConcurrentUpdatersInThreadsAndAnotherProcessLoseNothing) {
  TempDir dir;
  write_file(dir / "info.json", kBase + "}");
  constexpr int kEach = 15;
  // Each step is a full read, change and write of the file. Two updaters that both read 7 would
  // both write 8 and lose one step, so the final sum shows whether the updates exclude each other.
  // The base has no last_active_ms, so the first step counts from 0 to 1.
  auto bump = [&] {
    for (int i = 0; i < kEach; ++i) {
      auto r = update_info(dir.path(),
                           [](InfoJson& rec) { rec.last_active_ms = rec.last_active_ms.value_or(0) + 1; });
      if (!r) return false;
    }
    return true;
  };
  pid_t pid = ::fork();  // before any thread starts
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which runs no destructors and no exit handlers, so it does not
  // act on its copies of the directory object or the test framework. Its exit code is the only
  // result the parent gets: 0 if all its updates succeeded.
  if (pid == 0) ::_exit(bump() && update_info_flag(dir.path(), true) ? 0 : 1);
  bool ok_a = false, ok_b = false;
  // Each updater also ends by setting a field of its own. A writer that saved a stale copy of the
  // record would wipe out another's field, which the last checks would show.
  std::thread a([&] { ok_a = bump() && update_info_value(dir.path(), std::string("ctl")).has_value(); });
  std::thread b([&] { ok_b = bump() && update_info_int(dir.path(), 2).has_value(); });
  a.join();
  b.join();
  int status = 0;
  // The child may still be writing after both threads are joined, so it must be waited for before
  // the record is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  auto rec = read_info(dir.path());
  ASSERT_TRUE(rec);
  // Three updaters with 15 steps each make 45.
  EXPECT_EQ(rec->last_active_ms, 3u * kEach);
  EXPECT_EQ(rec->driven_by, "ctl");
  EXPECT_EQ(rec->viewer_count, 2u);
  EXPECT_EQ(rec->input_backpressure, true);
}

}  // namespace
}  // namespace kiv::info
