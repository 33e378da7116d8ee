// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything in it when destroyed.
//
// Thread-safety: one owner; creation is safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kiv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Whole file contents ("" when unreadable) and a plain write, for fixtures.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// An executable shell script `name` in `dir` that runs `body`; its path.
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body);

}  // namespace kiv::test
