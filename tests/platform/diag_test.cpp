// Diagnostics on a standard error that nobody reads: callers go on, what does not fit is counted, and the
// count is written once the reader comes back.
#include "platform/diag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kiv::diag {
namespace {

TEST(Diag, AnUnreadStderrDropsAndCountsLinesAndReportsThemOnceRoomReturns) {
  ASSERT_TRUE(flush());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
  const int saved = ::dup(2);
  ::dup2(p[1], 2);
  ::close(p[1]);
  set_queue_bytes(4096);
  const std::uint64_t dropped_before = dropped_lines();

  // Far more than the pipe and the queue hold; no caller waits for the reader.
  const std::string text(100, 'x');
  constexpr int LINES = 20000;
  for (int i = 0; i < LINES; ++i) line(text);
  const std::uint64_t dropped = dropped_lines() - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(LINES));

  // The reader comes back: every line that was kept arrives whole, then the count of those lost.
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(flush());
  set_queue_bytes(256 * 1024);
  ::dup2(saved, 2);  // the pipe's last writer goes: the reader meets its end
  ::close(saved);
  reader.join();
  ::close(p[0]);
  const std::string notice = "WEDGE_TRACE: dropped ";

  std::uint64_t kept = 0, reported = 0;
  std::size_t at = 0;
  while (at < got.size()) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every line ends";
    const std::string_view l(got.data() + at, end - at);
    if (l == text) {
      ++kept;
    } else {
      ASSERT_TRUE(l.starts_with(notice)) << l;
      reported += std::stoull(std::string(l.substr(notice.size())));
    }
    at = end + 1;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(kept + reported, static_cast<std::uint64_t>(LINES));
}

}  // namespace
}  // namespace kiv::diag
