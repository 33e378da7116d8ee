#include "store/packwatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/tempdir.hpp"

namespace kiv::packwatch {
namespace {

namespace fs = std::filesystem;
using kiv::test::TempDir;
using kiv::test::write_file;
using namespace std::chrono_literals;

// A repository's pack directory, enough for a watch.
struct Repo {
  TempDir dir{"kiv-packwatch"};
  Repo() { fs::create_directories(pack()); }
  fs::path pack() const { return dir / "objects" / "pack"; }
};

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + 50ms;
}

// An index named into place wakes the wait, whether git links or renames it; the pack file and the
// temporary files before it do not.
TEST(PackWatch, IndexInPlaceWakesOtherFilesDoNot) {
  for (const bool rename : {false, true}) {
    Repo repo;
    auto watch = PackWatch::start(repo.dir.path());
    ASSERT_TRUE(watch);
    write_file(repo.pack() / "tmp_pack_x", "p");
    fs::rename(repo.pack() / "tmp_pack_x", repo.pack() / "pack-1.pack");
    write_file(repo.pack() / "tmp_idx_x", "i");
    EXPECT_EQ(watch->wait(soon()), Woke::TimedOut) << rename;
    if (rename) {
      fs::rename(repo.pack() / "tmp_idx_x", repo.pack() / "pack-1.idx");
    } else {
      fs::create_hard_link(repo.pack() / "tmp_idx_x", repo.pack() / "pack-1.idx");
    }
    EXPECT_EQ(watch->wait(std::chrono::steady_clock::now() + 30s), Woke::NewPack) << rename;
    EXPECT_EQ(watch->wait(soon()), Woke::TimedOut) << rename;
  }
}

TEST(PackWatch, StopEndsAWaitAndEveryLaterOne) {
  Repo repo;
  auto watch = PackWatch::start(repo.dir.path());
  ASSERT_TRUE(watch);
  std::thread stopper([&] { watch->stop(); });
  EXPECT_EQ(watch->wait(std::chrono::steady_clock::now() + 30s), Woke::Stopped);
  stopper.join();
  write_file(repo.pack() / "pack-1.idx", "i");
  EXPECT_EQ(watch->wait(std::chrono::steady_clock::now() + 30s), Woke::Stopped);
}

// Descriptors are reused: what an ended watch left unread is not told to the next one.
TEST(PackWatch, ReusedDescriptorTellsNothingOfAnEndedWatch) {
  Repo first, second;
  {
    auto watch = PackWatch::start(first.dir.path());
    ASSERT_TRUE(watch);
    write_file(first.pack() / "pack-1.idx", "i");
  }
  auto watch = PackWatch::start(second.dir.path());
  ASSERT_TRUE(watch);
  write_file(first.pack() / "pack-2.idx", "i");
  EXPECT_EQ(watch->wait(soon()), Woke::TimedOut);
  write_file(second.pack() / "pack-3.idx", "i");
  EXPECT_EQ(watch->wait(std::chrono::steady_clock::now() + 30s), Woke::NewPack);
}

TEST(PackWatch, NoPackDirectoryNoWatch) {
  TempDir dir{"kiv-packwatch"};
  EXPECT_FALSE(PackWatch::start(dir.path()));
}

}  // namespace
}  // namespace kiv::packwatch
