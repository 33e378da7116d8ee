/*
 * Checks how a 32-byte key is read from hex text, from a key file and from its place under the
 * home, and how a machine gets its label. Loaded keys are judged by deriving the public key and
 * comparing it with the known partner of the secret, so a wrong byte anywhere shows up. The last
 * two tests touch state outside themselves, the key file in the home and the COMPUTERNAME
 * variable, and must not run beside others that use them.
 */
#include "store/nodeid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/unicode.hpp"
#include "store/perch.hpp"
#include "support/tempdir.hpp"

namespace kiv::nodeid {
namespace {

namespace fs = std::filesystem;

// RFC 8032, section 7.1, test 2.
const std::string kSecret = "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108";
// The public key that belongs to kSecret.
const std::string kPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(NodeKey, ParseHex32) {
  std::string nonascii = kSecret;
  // With the length unchanged, the refusal has to come from the characters and not from the size.
  nonascii.replace(10, 2, "\xc3\xa9");  // still 64 bytes
  // A leading "+" or blank in a text of 64 characters is refused here, although strtoul would
  // accept both.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kSecret, true},
      {upper(kSecret), true},
      {kSecret.substr(1), false},
      {kSecret + "0", false},
      {"g" + kSecret.substr(1), false},
      {kSecret.substr(0, 40) + "x" + kSecret.substr(41), false},
      {"+" + kSecret.substr(1), false},
      {kSecret.substr(0, 63) + "-", false},
      {nonascii, false},
      {" " + kSecret.substr(1), false},
  };
  for (const Case& c : cases) {
    auto r = parse_hex32(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(identity::hex_encode(std::span<const std::uint8_t>(*r)), kSecret);
    }
  }
}

// The file reader is more lenient than parse_hex32: it strips blanks around the digits, Unicode
// ones such as U+3000 included. A blank between digits still makes the key invalid.
TEST(NodeKey, KeyFile) {
  struct Case {
    const char* what;
    std::string content;
    bool ok;
  } cases[] = {
      {"line break after the digits", kSecret + "\n", true},
      {"upper case", upper(kSecret), true},
      {"unicode blanks around", "\xe3\x80\x80 " + kSecret + "\r\n\t", true},
      {"63 digits", kSecret.substr(1) + "\n", false},
      {"65 digits", kSecret + "a", false},
      {"blank inside", kSecret.substr(0, 32) + " " + kSecret.substr(32), false},
      {"not utf-8", kSecret + "\xff", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::write_file(dir / "node.key", c.content);
    auto key = read_key_file(dir / "node.key");
    ASSERT_EQ(key.has_value(), c.ok);
    if (key) {
      EXPECT_EQ(identity::pubkey_hex(identity::verifying_key(*key)), kPublic);
    }
  }
}

TEST(NodeKey, LoadsFromTheHomeAndNeverCreatesTheFile) {
  const fs::path path = perch::node_key_path();
  // A key already at this path is deleted, so the test needs a home whose key may be lost.
  fs::remove(path);
  EXPECT_FALSE(load_node_key());
  EXPECT_FALSE(fs::exists(path));
  test::write_file(path, kSecret + "\n");
  auto key = load_node_key();
  // Removed before the assertion, because a failing ASSERT_TRUE returns at once and would leave
  // the file for later tests.
  fs::remove(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(identity::pubkey_hex(identity::verifying_key(*key)), kPublic);
}

TEST(MachineLabel, FromComputerNameElseHostName) {
  const char* old = std::getenv("COMPUTERNAME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> label;
  } cases[] = {
      {"  box-1 \t", "box-1"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  // A variable that is set but blank, empty or not UTF-8 gives no label; the host name is used
  // only when the variable is unset.
  for (const Case& c : cases) {
    ::setenv("COMPUTERNAME", c.value->c_str(), 1);
    EXPECT_EQ(machine_label(), c.label) << *c.value;
  }
  ::unsetenv("COMPUTERNAME");
  // One byte more than gethostname is told about, and zeroed, so the text is terminated even if
  // the name fills the buffer.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string trimmed(unicode::trim(host));
  EXPECT_EQ(machine_label(), trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
  if (saved) ::setenv("COMPUTERNAME", saved->c_str(), 1);
}

}  // namespace
}  // namespace kiv::nodeid
