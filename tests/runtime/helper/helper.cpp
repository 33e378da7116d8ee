// Test child for the role runner: performs its arguments as steps, left to right.
//   exit N            exit with code N
//   out N | err N     write N bytes ('a'..'z' repeated) to stdout | stderr
//   both N            write N bytes to each stream, interleaved in 4 KiB pieces
//   print TEXT        write TEXT and a newline to stdout
//   bad               write bytes that are not UTF-8 to stdout
//   sleep MS          sleep MS milliseconds
//   cat               copy stdin to stdout until end of input
//   env NAME          print NAME's value, or "<unset>"
//   cwd               print the working directory
//   stdin-kind        print "null" when stdin is a character device, "pipe" when a pipe
//   grandchild MS F   leave a background process holding stdout that sleeps MS ms; its pid goes to F
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(90);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_str(int fd, const std::string& s) {
  write_all(fd, s.data(), s.size());
}

std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void sleep_ms(long ms) {
  ::usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(91);
      return argv[++i];
    };
    if (step == "exit") {
      return std::atoi(arg().c_str());
    } else if (step == "out" || step == "err") {
      write_str(step == "out" ? 1 : 2, pattern(std::strtoul(arg().c_str(), nullptr, 10)));
    } else if (step == "both") {
      std::string s = pattern(std::strtoul(arg().c_str(), nullptr, 10));
      for (size_t off = 0; off < s.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, s.size() - off);
        write_all(1, s.data() + off, n);
        write_all(2, s.data() + off, n);
      }
    } else if (step == "print") {
      write_str(1, arg() + "\n");
    } else if (step == "bad") {
      write_str(1, "ok\xff\xfe");
    } else if (step == "sleep") {
      sleep_ms(std::atol(arg().c_str()));
    } else if (step == "cat") {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) write_all(1, buf, static_cast<size_t>(n));
    } else if (step == "env") {
      const char* v = std::getenv(arg().c_str());
      write_str(1, std::string(v ? v : "<unset>") + "\n");
    } else if (step == "cwd") {
      char buf[4096];
      if (!::getcwd(buf, sizeof buf)) return 92;
      write_str(1, std::string(buf) + "\n");
    } else if (step == "stdin-kind") {
      struct stat st;
      if (::fstat(0, &st) != 0) return 96;
      write_str(1, S_ISCHR(st.st_mode) ? "null\n" : S_ISFIFO(st.st_mode) ? "pipe\n" : "other\n");
    } else if (step == "grandchild") {
      long ms = std::atol(arg().c_str());
      std::string pidfile = arg();
      pid_t pid = ::fork();
      if (pid < 0) return 93;
      if (pid == 0) {
        sleep_ms(ms);
        _exit(0);
      }
      FILE* f = std::fopen(pidfile.c_str(), "w");
      if (!f) return 94;
      std::fprintf(f, "%d\n", static_cast<int>(pid));
      std::fclose(f);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 95;
    }
  }
  return 0;
}
