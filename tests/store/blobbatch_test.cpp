#include "store/blobbatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/gitrun.hpp"
#include "support/tempdir.hpp"

namespace kiv::blobbatch {
namespace {

using kiv::test::TempDir;

// The ids git itself gives, so that a local file equal to a fetched blob is known without reading it.
TEST(BlobBatch, BlobIdsAreGitsOwn) {
  TempDir dir;
  const std::vector<std::string> samples = {"", "hello\n", std::string("nul\0inside", 10),
                                            "\xff\xfe not utf-8", std::string(70000, 'x')};
  ASSERT_TRUE(gitrun::run_git({"init", "-q", dir.path().string()}, std::nullopt, std::nullopt));
  std::vector<std::string> ids;
  for (const auto& bytes : samples) {
    auto out = gitrun::run_git({"hash-object", "--stdin", "-w"}, dir.path(), bytes);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(blob_id(bytes, 40), out->stdout_text()) << ids.size();
    ids.push_back(out->stdout_text());
  }
  // And the written blobs read back whole, in request order, with a missing one in between.
  ids.insert(ids.begin() + 1, std::string(40, '0'));
  auto batch = BlobBatch::read(dir.path() / ".git", ids);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->size(), ids.size());
  EXPECT_EQ(batch->blob(1), std::nullopt);
  EXPECT_EQ(batch->blob(0), samples[0]);
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(batch->blob(i + 1), samples[i]) << i;
  EXPECT_EQ(batch->object(0, "blob"), samples[0]);
  EXPECT_EQ(batch->object(0, "commit"), std::nullopt);
  EXPECT_EQ(batch->object(1, "blob"), std::nullopt);

  // Another kind of object is handed out under its own type only.
  auto tree = gitrun::run_git({"mktree"}, dir.path(), "");
  ASSERT_TRUE(tree) << tree.error().message;
  auto commit = gitrun::run_git({"commit-tree", tree->stdout_text(), "-m", "m"}, dir.path(), std::nullopt);
  ASSERT_TRUE(commit) << commit.error().message;
  auto mixed = BlobBatch::read(dir.path() / ".git", {commit->stdout_text(), ids[0]});
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(mixed->blob(0), std::nullopt);
  ASSERT_TRUE(mixed->object(0, "commit"));
  EXPECT_EQ(mixed->object(0, "commit")->substr(0, 5 + tree->stdout_text().size()),
            "tree " + tree->stdout_text());
  EXPECT_EQ(mixed->blob(1), samples[0]);

  EXPECT_EQ(blob_id("", 64), "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813");
  EXPECT_EQ(blob_id("", 41), std::nullopt);
}

}  // namespace
}  // namespace kiv::blobbatch
