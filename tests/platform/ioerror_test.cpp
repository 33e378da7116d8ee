/*
 * Tests how errors travel: first through the two forwarding macros, in a plain function and in a
 * coroutine, then in the messages and kinds that file system failures carry. The plain and
 * coroutine chains run the same three steps and record their progress in an output argument, so
 * one table of expectations serves both.
 */
#include "platform/ioerror.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/async/asyncrt.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

// An error type of another layer, made from an IoError, as the callers of KIV_TRY have.
struct LayerError {
  std::string text;
  // Deliberately not explicit, so that an IoError can turn into this type when it is returned from
  // a function with the other error type. The "layer: " prefix proves that the conversion ran.
  LayerError(const IoError& e) : text("layer: " + e.message) {}
};

// The value is move-only, so a macro that copied it out of the result would not compile.
tl::expected<std::unique_ptr<int>, IoError> boxed(bool ok, int v) {
  if (!ok) return tl::unexpected(IoError::other("no box"));
  return std::make_unique<int>(v);
}

tl::expected<void, IoError> step(bool ok) {
  if (!ok) return tl::unexpected(IoError::other("step failed"));
  return {};
}

// Every form in one function, so a failure at each point shows whether the later ones still ran.
tl::expected<int, LayerError> chain(bool first, bool second, bool third, int& reached) {
  // The three uses differ in their target: a new variable here, none for the void step, and an
  // existing variable for the last. Success yields 1 + 20 = 21.
  KIV_TRY(auto a, boxed(first, 1));
  reached = 1;
  KIV_TRY(step(second));
  reached = 2;
  std::unique_ptr<int> b;
  KIV_TRY(b, boxed(third, 20));
  reached = 3;
  return *a + *b;
}

// The same steps as coroutines, each awaited, and forwarded with KIV_CO_TRY.
asio::awaitable<tl::expected<std::unique_ptr<int>, IoError>> co_boxed(bool ok, int v) {
  co_return boxed(ok, v);
}
asio::awaitable<tl::expected<void, IoError>> co_step(bool ok) {
  co_return step(ok);
}
// The progress counter is taken by reference, so the caller's variable must outlive the coroutine;
// block_on waits for the result while that variable is in scope.
asio::awaitable<tl::expected<int, LayerError>> co_chain(bool first, bool second, bool third, int& reached) {
  KIV_CO_TRY(auto a, co_await co_boxed(first, 1));
  reached = 1;
  KIV_CO_TRY(co_await co_step(second));
  reached = 2;
  std::unique_ptr<int> b;
  KIV_CO_TRY(b, co_await co_boxed(third, 20));
  reached = 3;
  co_return *a + *b;
}

TEST(KivTry, PassesTheFirstErrorUpAndMovesValuesOn) {
  auto rt = asyncrt::Runtime::start(1, "kiv-test-try");
  ASSERT_TRUE(rt) << rt.error().message;
  const struct {
    bool first, second, third;
    // Counts the steps completed before the failure: when the second one fails, this stays at 1
    // and the third never runs.
    int reached;
    std::string error;  // empty: succeeds with 21
  } cases[] = {
      {true, true, true, 3, ""},
      {false, true, true, 0, "layer: no box"},
      {true, false, true, 1, "layer: step failed"},
      {true, true, false, 2, "layer: no box"},
  };
  for (const auto& c : cases) {
    for (const bool coroutine : {false, true}) {
      int reached = 0;
      auto r = coroutine ? (*rt)->block_on(co_chain(c.first, c.second, c.third, reached))
                         : chain(c.first, c.second, c.third, reached);
      const std::string form = coroutine ? "KIV_CO_TRY " : "KIV_TRY ";
      EXPECT_EQ(reached, c.reached) << form << c.error;
      if (c.error.empty()) {
        ASSERT_TRUE(r) << form << r.error().text;
        EXPECT_EQ(*r, 21);
      } else {
        ASSERT_FALSE(r) << form;
        EXPECT_EQ(r.error().text, c.error) << form;
      }
    }
  }
}

TEST(IoErrorAtPath, CreateDirsNamesTheDirectory) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  EXPECT_TRUE(create_dirs(dir / "a" / "b"));
  EXPECT_TRUE(create_dirs(dir / "a" / "b"));  // already there
  // A regular file stands where a parent directory is needed, so the system answers with code 20
  // rather than "not found".
  auto r = create_dirs(dir / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(r.error().os_code, 20);
  // Code 20 falls under the general kind while os_code keeps the exact number; code 2, passed in
  // directly below, maps to a kind of its own.
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(IoError::at_path("remove", "/x", 2).kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv
