/*
 * Tests atomic file replacement, guarded reading of record files and creation of private
 * directories, using real files in a fresh temporary directory for each test. A write goes to a
 * temporary beside the target and is then renamed over it, so the tests look at both the target's
 * content and the directory listing, where a leftover temporary would show. RenameHooks replaces
 * the rename and the pause, which lets the retry tests script errors and record waits without
 * sleeping. For record files, a read error is handed to a ReadGuard, which then refuses to save
 * over that file.
 */
#include "store/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fdlimit.hpp"
#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::atomic {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sorted because directory iteration has no specified order, and callers compare the result with a
// fixed list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
  // file compares as plain 0600.
  return st.st_mode & 07777;
}

TEST(WriteAtomic, CreatesOrReplacesWithExactlyTheData) {
  TempDir dir;
  const fs::path target = dir / "roster.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // The length is given because building a string from the bare literal would stop at the zero
  // byte and hold only "a".
  ASSERT_TRUE(write_atomic(target, std::string("a\0b", 3)));
  EXPECT_EQ(read_file(target), std::string("a\0b", 3));
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"roster.json"});
}

TEST(WriteAtomic, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto r = write_atomic(dir / "absent" / "epoch", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(WriteAtomic, TemporaryIsUniqueBesideTheTargetAndModeIsSetFirst) {
  TempDir dir;
  const fs::path target = dir / "subnet.json";
  std::vector<fs::path> temps;
  RenameHooks hooks;
  // This hook sees the temporary just before it takes the target's name, so the mode check proves
  // that a secret is never exposed under that name with wider permissions. It must do the real
  // rename itself, since it stands in for it.
  hooks.rename = [&](const fs::path& from, const fs::path& to) -> tl::expected<void, IoError> {
    temps.push_back(from);
    EXPECT_EQ(mode_of(from), 0600u);
    EXPECT_EQ(to, target);
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(IoError::last());
    return {};
  };
  ASSERT_TRUE(write_atomic(target, "seed", FileMode::Secret, hooks));
  ASSERT_TRUE(write_atomic(target, "seed2", FileMode::Secret, hooks));
  ASSERT_EQ(temps.size(), 2u);
  // Two writes by the same process to the same target must still use different temporary names, so
  // the pid alone is not enough.
  EXPECT_NE(temps[0], temps[1]);
  for (const fs::path& t : temps) {
    // rename cannot move a file across file systems, so the temporary has to be in the target's
    // own directory.
    EXPECT_EQ(t.parent_path(), dir.path());
    std::string name = t.filename().string();
    EXPECT_EQ(name.rfind("subnet.json", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
  }
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "seed2");
}

TEST(WriteAtomic, SecretModeIgnoresAPermissiveUmask) {
  TempDir dir;
  // With no umask, a file gets exactly the mode it was created with, so the default shows as 0666
  // while the secret stays at 0600. The umask belongs to the whole process and is put back before
  // the assertions, because a failing ASSERT returns at once.
  mode_t old = ::umask(0);
  auto secret = write_atomic(dir / "node.key", "k", FileMode::Secret);
  auto plain = write_atomic(dir / "epoch", "1");
  ::umask(old);
  ASSERT_TRUE(secret);
  ASSERT_TRUE(plain);
  EXPECT_EQ(mode_of(dir / "node.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "epoch"), 0666u);
}

// A fixed sequence of rename errors (0 = let the real rename happen), the pauses seen and the result.
struct RetryCase {
  const char* what;
  std::vector<IoError> errors;  // one per attempt; attempts past the end succeed
  unsigned renames;
  // One pause falls between two attempts, so there is one fewer than renames whenever a rename was
  // retried: after attempt n the wait is 2n milliseconds.
  std::vector<int> pauses_ms;
  bool ok;
};

IoError os(int code) {
  return IoError::from_errno(code);
}

TEST(WriteAtomic, RenameRetryPolicy) {
  const IoError denied = os(EACCES);
  // An OS code, when present, decides whether to retry: EROFS is final even under the
  // PermissionDenied kind. Without a code the kind decides. The denied row supplies twelve errors
  // but sees ten renames and nine pauses, 2 to 18 ms, which shows the limit on attempts.
  RetryCase cases[] = {
      {"sharing violation three times", {os(EBUSY), os(EBUSY), os(EBUSY)}, 4, {2, 4, 6}, true},
      {"mixed retryable codes", {os(EPERM), os(ETXTBSY)}, 3, {2, 4}, true},
      {"access denied throughout",
       std::vector<IoError>(12, denied),
       10,
       {2, 4, 6, 8, 10, 12, 14, 16, 18},
       false},
      {"file not found is final", {os(ENOENT)}, 1, {}, false},
      {"permission kind with another os code is final",
       {IoError(IoErrorKind::PermissionDenied, "ro", EROFS)},
       1,
       {},
       false},
      {"permission denied without a code retries",
       {IoError(IoErrorKind::PermissionDenied, "denied"), IoError(IoErrorKind::PermissionDenied, "denied")},
       3,
       {2, 4},
       true},
      {"other kind without a code is final", {IoError(IoErrorKind::Other, "odd")}, 1, {}, false},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir / "peer-addrs.json";
    write_file(target, "old");
    unsigned renames = 0;
    std::vector<int> pauses;
    RenameHooks hooks;
    hooks.rename = [&](const fs::path& from, const fs::path& to) -> tl::expected<void, IoError> {
      unsigned i = renames++;
      if (i < c.errors.size()) return tl::unexpected(c.errors[i]);
      if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(IoError::last());
      return {};
    };
    hooks.pause = [&](std::chrono::milliseconds ms) { pauses.push_back(static_cast<int>(ms.count())); };
    auto r = write_atomic(target, "new", FileMode::Default, hooks);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // The caller gets the error of the last attempt: after ten renames that is errors[9].
      EXPECT_EQ(r.error(), c.errors[renames - 1]);
    }
    EXPECT_EQ(renames, c.renames);
    EXPECT_EQ(pauses, c.pauses_ms);
    // Giving up must leave the old content untouched.
    EXPECT_EQ(read_file(target), c.ok ? "new" : "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"peer-addrs.json"});  // no temporary left
  }
}

TEST(WriteAtomic, PauseIsCappedAtFiftyMilliseconds) {
  std::vector<int> pauses;
  RenameHooks hooks;
  hooks.rename = [](const fs::path&, const fs::path&) -> tl::expected<void, IoError> {
    return tl::unexpected(IoError::from_errno(EBUSY));
  };
  hooks.pause = [&](std::chrono::milliseconds ms) { pauses.push_back(static_cast<int>(ms.count())); };
  // The hook touches no files, so "a" and "b" need not exist. Thirty attempts that all fail give
  // 29 pauses, as nothing is waited for after the last.
  EXPECT_FALSE(rename_with_retry("a", "b", 30, hooks));
  ASSERT_EQ(pauses.size(), 29u);
  // Index 23 is the 24th pause, 24 * 2 = 48 ms. The 25th reaches 50 by itself, and the 29th would
  // be 58 without the cap.
  EXPECT_EQ(pauses[23], 48);
  EXPECT_EQ(pauses[24], 50);
  EXPECT_EQ(pauses.back(), 50);
}

TEST(WriteAtomic, ConcurrentWritersNeverSpoilEachOther) {
  TempDir dir;
  const fs::path target = dir / "info.json";
  // Each writer has its own letter and length, so a mixed or cut-off result equals none of the
  // four texts.
  const std::vector<std::string> contents = {std::string(40000, 'a'), std::string(30000, 'b'),
                                             std::string(20000, 'c'), std::string(10000, 'd')};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const std::string& text : contents) {
    threads.emplace_back([&, text] {
      for (int i = 0; i < 50; ++i) {
        if (!write_atomic(target, text)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final_text = read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"info.json"});
}

// A pid that no longer runs: a child that has exited and been reaped.
pid_t dead_pid() {
  // The child must be reaped as well as finished: an exited child that nobody has waited for keeps
  // its pid, and would still look like a running process to a signal probe.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  EXPECT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WriteAtomic, RemovesTemporariesOfWritersThatNoLongerRun) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  // The parent serves as a process that is running but is not this one.
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool kept;
  };
  // Only names of the form target.pid-number.tmp, with this very target and a pid that no longer
  // runs, are removed. A missing number, a non-digit in its place or pid 0 leaves the file alone;
  // to kill, 0 means the caller's process group and not one process.
  const Case cases[] = {
      {"subnet.json." + dead + "-0.tmp", false},
      {"subnet.json." + dead + "-17.tmp", false},
      {"subnet.json." + live + "-0.tmp", true},       // a writer that still runs
      {"subnet.json.1-0.tmp", true},                  // runs (or may not be signalled)
      {"subnet.json." + self + "-999999.tmp", true},  // this process's own
      {"roster.json." + dead + "-0.tmp", true},       // another target's
      {"subnet.json." + dead + ".tmp", true},
      {"subnet.json." + dead + "-x.tmp", true},
      {"subnet.json.0-0.tmp", true},
      {"subnet.json.tmp", true},
      {"subnet.json", true},
  };
  for (const Case& c : cases) write_file(dir / c.name, "seed copy");
  // This single write does the clean-up as well as replacing subnet.json, whose row is kept
  // because the target itself must remain.
  ASSERT_TRUE(write_atomic(dir / "subnet.json", "new", FileMode::Secret));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  EXPECT_EQ(read_file(dir / "subnet.json"), "new");
}

TEST(RecordFiles, UnreadableFileIsLeftInPlaceAndGuarded) {
  TempDir dir;
  const fs::path path = dir / "roster.json";
  write_file(path, "{}");
  RecordText read;
  const test::CapturedStderr captured;
  {
    // The shortage is confined to this block, since listing the directory further down needs a
    // descriptor again.
    test::NoFreeDescriptors exhausted;
    read = read_record_text(path);
  }
  const std::string err = captured.text();
  EXPECT_FALSE(read.text);
  ASSERT_TRUE(read.read_error);
  EXPECT_EQ(read.read_error->os_code, EMFILE);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"roster.json"});
  // One newline means the failure was reported in exactly one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("left in place"), std::string::npos) << err;

  // A missing file is no read failure, and says nothing.
  RecordText missing = read_record_text(dir / "absent.json");
  EXPECT_EQ(captured.text(), err);
  EXPECT_FALSE(missing.text || missing.read_error);

  ReadGuard guard;
  // An empty result means that saving is allowed; a value is the reason for refusing.
  EXPECT_FALSE(guard.check_save(path));
  guard.set(path, *read.read_error);
  // The same file is asked for under three spellings. The directory "sub" was never made, so the
  // guard must match the path without being able to open it as written.
  for (const fs::path& same : {path, dir / "." / "roster.json", dir / "sub" / ".." / "roster.json"}) {
    auto refused = guard.check_save(same);
    ASSERT_TRUE(refused) << same;
    EXPECT_EQ(refused->os_code, EMFILE);
    // The message names the path given to set, not the spelling used in the question.
    EXPECT_EQ(refused->message,
              path.string() + " could not be read (Too many open files (os error 24)); not replacing it");
  }
  EXPECT_FALSE(guard.check_save(dir / "other.json"));
}

TEST(CreateDirAll, MakesMissingAncestorsPrivate) {
  TempDir dir;
  ASSERT_TRUE(create_dir_all(dir / "home" / "identity"));
  EXPECT_EQ(mode_of(dir / "home"), 0700u);
  EXPECT_EQ(mode_of(dir / "home" / "identity"), 0700u);
  EXPECT_TRUE(create_dir_all(dir / "home" / "identity"));  // already there
  write_file(dir / "file", "x");
  // A regular file stands where a directory is needed, so this must fail.
  EXPECT_FALSE(create_dir_all(dir / "file" / "sub"));
}

}  // namespace
}  // namespace kiv::atomic
