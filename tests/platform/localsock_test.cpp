/*
 * Drives both ends of real Unix sockets from one process: a test listens, connects and accepts,
 * then checks what crosses the streams or which error kind a refusal carries. A test can connect
 * before it accepts on the same thread, because the kernel queues the connection in the listener's
 * backlog. Listeners opened by path sit in a temporary directory, while those opened by name share
 * a directory with other processes and so need unique names. The checks that involve another uid
 * run only as root.
 */
#include "platform/localsock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/tempdir.hpp"

namespace kiv::localsock {
namespace {

// The pid separates test processes running at once and the counter separates calls within one: pid
// 412 gives kiv-localsock-test-412-0.sock, then kiv-localsock-test-412-1.sock.
std::string unique_name() {
  static std::atomic<int> n{0};
  return fmt::format("kiv-localsock-test-{}-{}.sock", ::getpid(), n++);
}

// Uses lstat so that a symlink reports its own mode, not its target's. The mask drops the file
// type but keeps setuid, setgid and sticky: 040700 becomes 0700.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Leaves a socket file that nobody listens on, as a crashed listener would.
void make_stale_socket(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, p.c_str());
  // bind creates the file and close does not remove it. As listen is never called, a later connect
  // finds the file but is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(LocalSock, NamedListenerLivesInPrivateDirAndServesBothDirections) {
  std::string name = unique_name();
  auto l = Listener::listen(name);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(mode_of(l->path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(l->path()) & 0777, 0600u);
  EXPECT_EQ(l->path().filename(), name);

  auto c = connect(name);
  ASSERT_TRUE(c) << c.error().message;
  auto s = l->accept();
  ASSERT_TRUE(s) << s.error().message;

  // Both ends write a head and 1 MiB while reading the other's: only a full-duplex split stream finishes
  // this. The gathered write and the read-ahead must both survive partial transfers.
  const std::size_t n = 1 << 20;
  // split consumes the streams; the references below point into these two pairs, which must
  // outlive the threads.
  auto srv = std::move(*s).split();
  auto cli = std::move(*c).split();
  ReadHalf& r = srv.first;
  WriteHalf& w = srv.second;
  ReadHalf& cr = cli.first;
  WriteHalf& cw = cli.second;
  std::vector<char> out(n);
  // The pattern repeats every 256 bytes (index 37 gives 259, stored as 3), so lost or doubled
  // bytes shift it and show up in the comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7);
  std::vector<char> got_srv(n), got_cli(n);
  char head_srv[5], head_cli[4];
  std::thread t1([&] { ASSERT_TRUE(w.write_all2("head", 4, out.data(), n)); });
  std::thread t2([&] { ASSERT_TRUE(cw.write_all2("head!", 5, out.data(), n)); });
  std::thread t3([&] {
    ASSERT_TRUE(read_exact(r, head_srv, 5));
    ASSERT_TRUE(read_exact(r, got_srv.data(), n));
  });
  ASSERT_TRUE(read_exact(cr, head_cli, 4));
  // Stopping after ten bytes makes the next read begin inside whatever was read ahead, where a
  // byte dropped or repeated would show.
  ASSERT_TRUE(read_exact(cr, got_cli.data(), 10));
  ASSERT_TRUE(read_exact(cr, got_cli.data() + 10, n - 10));
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(std::string(head_srv, 5), "head!");
  EXPECT_EQ(std::string(head_cli, 4), "head");
  EXPECT_EQ(got_srv, out);
  EXPECT_EQ(got_cli, out);

  // Copied first, because the move below empties `l` and the inner scope destroys the listener
  // before the check.
  std::filesystem::path p = l->path();
  { Listener gone(std::move(*l)); }
  EXPECT_FALSE(std::filesystem::exists(p)) << "the listener removes its socket file";
}

TEST(LocalSock, EndOfStreamAndVanishedPeer) {
  test::TempDir dir;
  auto l = Listener::listen_path(dir / "s.sock");
  ASSERT_TRUE(l);
  auto c = connect_path(dir / "s.sock");
  ASSERT_TRUE(c);
  auto s = l->accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c->write_all("ab", 2));
  { Stream gone(std::move(*c)); }
  char buf[4];
  // The two bytes sent before the close still arrive, so this read gets 2 of 4 and then meets the
  // end: a short read is an error, not a partial success.
  auto e = read_exact(*s, buf, 4);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(e.error().message, "failed to fill whole buffer");
  // Writing to a closed peer is an error value, never a SIGPIPE.
  std::vector<char> big(1 << 20);
  // Starts out as success, so the loop writes at least once and stops at the first error.
  tl::expected<void, IoError> w;
  for (int i = 0; i < 4 && w; ++i) w = s->write_all(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().kind == IoErrorKind::BrokenPipe || w.error().kind == IoErrorKind::ConnectionReset);
}

TEST(LocalSock, OneListenerPerNameStaleFileReplacedAbsentListenerFailsAtOnce) {
  test::TempDir dir;
  auto p = dir / "s.sock";

  auto none = connect_path(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::NotFound);

  make_stale_socket(p);
  auto refused = connect_path(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);

  // A plain bind fails on any existing file, dead or live. listen_path has to tell them apart: it
  // replaces the stale file here but must refuse while `first` is alive.
  auto first = Listener::listen_path(p);
  ASSERT_TRUE(first) << first.error().message;
  auto second = Listener::listen_path(p);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);
  // The refused second bind left the live listener reachable.
  auto c = connect_path(p);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(first->accept());
}

// The 200-character name is a legal file name but does not fit in a socket address, which holds
// about 100 bytes.
TEST(LocalSock, NamesThatAreNotPlainFileNamesAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string(200, 'x')}) {
    auto l = Listener::listen(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().kind, IoErrorKind::InvalidInput) << bad;
    EXPECT_FALSE(connect(bad)) << bad;
  }
}

// A relative XDG_RUNTIME_DIR is ignored as if unset: nothing is made below the current directory.
TEST(LocalSock, ARelativeRuntimeDirectoryIsIgnored) {
  test::TempDir cwd;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const std::string fallback = fmt::format("/tmp/kiv-core-{}", ::geteuid());
  // Noted before runtime_dir runs, since that call may create the directory; the cleanup removes
  // it only if it was absent here.
  const bool had_fallback = std::filesystem::exists(fallback);
  const std::string old_run = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", "run", 1);
  auto dir = runtime_dir();
  ::setenv("XDG_RUNTIME_DIR", old_run.c_str(), 1);
  // Environment and working directory are restored before the assertions, as a failed ASSERT
  // returns at once and would leave later tests with the altered state.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->string(), fallback);
  EXPECT_FALSE(std::filesystem::exists(cwd / "run"));
  std::error_code ec;
  if (!had_fallback) std::filesystem::remove(fallback, ec);
}

TEST(LocalSock, PrivateDirChecks) {
  test::TempDir dir;
  auto fresh = dir / "fresh";
  ASSERT_TRUE(ensure_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  auto loose = dir / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);

  auto link = dir / "link";
  std::filesystem::create_directory_symlink(fresh, link);
  // The target passed the same check above, so only the link itself can cause the refusal.
  auto e = ensure_private_dir(link);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoErrorKind::PermissionDenied);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
  auto foreign = dir / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // The mode is already 0700, which leaves ownership as the sole reason to refuse.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  e = ensure_private_dir(foreign);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_NE(e.error().message.find("owned by uid 65534"), std::string::npos) << e.error().message;
}

// Forks a child that drops to uid 65534 and connects to `path`, writes a byte and reads one.
// Exit status: 0 the connect failed with EACCES, 1 the connection was closed unread, 2 something was read
// or the write was accepted with no close, 3 setup failed.
int foreign_peer(const std::filesystem::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the uid is dropped, the process may no longer change its gid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(errno == EACCES ? 0 : 3);
    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    char c;
    // Blocks until the listener's side acts. Closing with our byte unread can surface as
    // ECONNRESET instead of a plain end of stream, so both count as closed.
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal yields -1, which matches no documented status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalSock, PeersOfAnotherUidAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  // In the private directory the other user cannot even reach the socket.
  auto named = Listener::listen(unique_name());
  ASSERT_TRUE(named);
  EXPECT_EQ(foreign_peer(named->path()), 0);

  // With the directory and socket opened up, the peer-uid check alone must keep it out.
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  auto l = Listener::listen_path(dir / "open.sock");
  ASSERT_TRUE(l);
  ASSERT_EQ(::chmod(l->path().c_str(), 0777), 0);
  std::atomic<bool> accepted{false};
  std::string first_byte;
  // accept must already be running elsewhere, because foreign_peer waits until its connection is
  // closed. The same call then has to go on waiting for the next peer.
  std::thread acceptor([&] {
    auto s = l->accept();
    ASSERT_TRUE(s);
    accepted = true;
    char c = 0;
    ASSERT_TRUE(read_exact(*s, &c, 1));
    first_byte.assign(1, c);
  });
  EXPECT_EQ(foreign_peer(l->path()), 1);
  EXPECT_FALSE(accepted) << "the foreign peer must not come out of accept";
  // This connection lets the pending accept return; without it the join would hang. Its "y"
  // differs from the foreign peer's "x", so the byte shows who was accepted.
  auto own = connect_path(l->path());
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->write_all("y", 1));
  acceptor.join();
  EXPECT_EQ(first_byte, "y");
}

}  // namespace
}  // namespace kiv::localsock
