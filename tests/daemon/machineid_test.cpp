#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "daemon/pairhost/machineid.hpp"
#include "support/tempdir.hpp"

namespace kiv::machineid {
namespace {

namespace fs = std::filesystem;

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineId, DigestMatchesAHandComputedFixture) {
  // printf 'kiv-machine-id:0123456789abcdef0123456789abcdef' | sha256sum
  EXPECT_EQ(machine_id_digest("0123456789abcdef0123456789abcdef"),
            "fdad6c840afeb033bef74b2dc7b6b4409ac58a92295d4c4d7d673d1e5ec79984");
  // Not the plain SHA-256 of the source id.
  EXPECT_NE(machine_id_digest("0123456789abcdef0123456789abcdef"),
            "3eb1bd439947eb762998e566ccc2e099c791118b2f40579cc4f7da2b5061b7f9");
}

TEST(MachineId, OsIdFilesInOrderTrimmed) {
  test::TempDir d;
  test::write_file(d / "etc", "  0123456789abcdef0123456789abcdef\n");
  test::write_file(d / "dbus", "ffff\n");
  test::write_file(d / "blank", " \n\t");
  MachineIdSources src{{d / "missing", d / "blank", d / "etc", d / "dbus"}, d / "identity"};
  EXPECT_EQ(read_machine_guid(src.os_id_files), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine_id(src), "fdad6c840afeb033bef74b2dc7b6b4409ac58a92295d4c4d7d673d1e5ec79984");
  // With an OS id the fallback file is never made.
  EXPECT_FALSE(fs::exists(d / "identity"));
  src.os_id_files = {d / "dbus"};
  EXPECT_EQ(machine_id(src), machine_id_digest("ffff"));
}

TEST(MachineId, FallbackFileIsMadeOnceAndReplacedWhenBlank) {
  test::TempDir d;
  MachineIdSources src{{d / "none"}, d / "identity" / "nested"};
  auto first = machine_id(src);
  ASSERT_TRUE(first);
  auto stored = test::read_file(d / "identity" / "nested" / "machine-id");
  EXPECT_TRUE(is_hex64(stored)) << stored;  // no line break either
  EXPECT_EQ(*first, machine_id_digest(stored));
  EXPECT_EQ(machine_id(src), first);

  test::write_file(d / "identity" / "nested" / "machine-id", "  \n");
  auto fresh = machine_id(src);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(is_hex64(test::read_file(d / "identity" / "nested" / "machine-id")));
}

TEST(MachineId, UnwritableIdentityDirGivesNone) {
  test::TempDir d;
  // A file where the identity directory should be: neither the directory nor the file can be made.
  test::write_file(d / "identity", "not a directory");
  EXPECT_EQ(machine_id(MachineIdSources{{}, d / "identity"}), std::nullopt);
  EXPECT_EQ(machine_id(MachineIdSources{{}, d / "identity" / "sub"}), std::nullopt);
}

TEST(MachineId, StableOnThisHostAcrossCallsAndProcesses) {
  auto a = machine_id();
  ASSERT_TRUE(a);
  EXPECT_TRUE(is_hex64(*a));
  EXPECT_EQ(machine_id(), a);
  // A second process computes the same id (it shares this process's home for the fallback file).
  test::TempDir d;
  std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() +
                    "' --gtest_filter=MachineId.PrintForChild > '" + (d / "out").string() + "' 2>/dev/null";
  ::setenv("KIV_MACHINE_ID_CHILD", "1", 1);
  int rc = std::system(cmd.c_str());
  ::unsetenv("KIV_MACHINE_ID_CHILD");
  ASSERT_EQ(rc, 0);
  EXPECT_NE(test::read_file(d / "out").find("machine-id=" + *a), std::string::npos);
}

// Run only as the child of the test above.
TEST(MachineId, PrintForChild) {
  if (!std::getenv("KIV_MACHINE_ID_CHILD")) GTEST_SKIP();
  std::printf("machine-id=%s\n", machine_id().value_or("none").c_str());
}

}  // namespace
}  // namespace kiv::machineid
