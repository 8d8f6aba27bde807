// Runs the real tavo binary: one-shot commands with their output and exit
// code, and long-running ones (the shell) driven line by line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tooltest {

struct Result {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  std::vector<std::string> errLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// The environment of every run: the module under test, nothing else new.
inline void SetToolEnvironment() { setenv("TAVO_MODULE", TAVO_MODULE_PATH, 1); }

// 'beforeExec' runs in the child just before the tool starts (limits, signals).
inline pid_t SpawnTool(const std::vector<std::string>& args, int in, int out, int err,
                       const std::function<void()>& beforeExec = {}) {
  std::vector<char*> argv;
  std::string tool = TAVO_TOOL_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The tool dies with the test that started it: a test killed at its
    // time-out leaves no agent or shell running on behind it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    SetToolEnvironment();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : {in, out, err})
      if (fd > 2) close(fd);
    if (beforeExec) beforeExec();
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps a child that was sent SIGKILL (nothing else may be waited for
// without a bound).
inline int WaitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return CodeOf(status);
}

using Clock = std::chrono::steady_clock;

// How long one tool process may run in a test before it counts as hung:
// far beyond any command of the suite, also in a loaded sanitizer build.
// TAVO_TEST_HANG_SECONDS sets another bound.
inline Clock::duration HangBound() {
  const char* env = std::getenv("TAVO_TEST_HANG_SECONDS");
  const long seconds = env && *env ? std::strtol(env, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 90);
}

inline std::string CommandText(const std::vector<std::string>& args) {
  std::string text = "tavo";
  for (const std::string& a : args) text += " " + a;
  return text;
}

// What each thread of 'pid' is doing: its state and kernel wait channel,
// and the stacks of every thread by gdb when it is installed.
inline std::string StacksOf(pid_t pid) {
  std::string out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(task.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string stat, wchan;
      for (auto [name, to] : {std::pair{"/stat", &stat}, std::pair{"/wchan", &wchan}}) {
        if (FILE* f = std::fopen((task + "/" + e->d_name + name).c_str(), "r")) {
          char buf[512];
          const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
          to->assign(buf, n);
          std::fclose(f);
        }
      }
      stat = stat.substr(0, stat.rfind(')') + 3);  // pid, name and state
      out += "thread " + std::string(e->d_name) + ": " + stat + " wchan " + wchan + "\n";
    }
    closedir(d);
  }
  if (access("/usr/bin/gdb", X_OK) != 0) return out + "(gdb is not installed: no stacks)\n";
  const std::string command = "timeout 60 /usr/bin/gdb -nx -batch -p " + std::to_string(pid) +
                              " -ex 'thread apply all bt' 2>&1";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Waits for 'pid' until 'deadline'. A child still running then is hung: the
// test fails naming 'what' with the child's threads and stacks (also added
// to *err when given), and the child is killed. Returns the exit code, or
// 128 + SIGKILL for a hung child.
inline int WaitBounded(pid_t pid, const std::string& what, Clock::time_point deadline,
                       std::string* err = nullptr) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return CodeOf(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    usleep(5000);
  }
  const std::string report =
      what + " (pid " + std::to_string(pid) + ") hung: still running after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(HangBound()).count()) +
      " s; killed. Its threads:\n" + StacksOf(pid);
  kill(pid, SIGKILL);
  const int code = WaitCode(pid);
  ADD_FAILURE() << report;
  if (err) *err += "\n<" + report + ">\n";
  return code;
}

// Runs tavo with 'args', feeding 'input' on stdin; collects both outputs.
inline Result Tavo(const std::vector<std::string>& args, const std::string& input = "",
                   const std::function<void()>& beforeExec = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  const Clock::time_point deadline = Clock::now() + HangBound();
  pid_t pid = SpawnTool(args, in[0], out[1], err[1], beforeExec);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Result r;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  while (true) {
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (p[0].fd < 0 && p[1].fd < 0) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;  // the wait below names the hang
    const int ready = poll(p, inFd >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(i == 0 ? out[0] : err[0]);
        (i == 0 ? out[0] : err[0]) = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  r.code = WaitBounded(pid, CommandText(args), deadline, &r.err);
  return r;
}

// A tavo process kept running (the shell), written to and read from line
// by line.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) : what_(CommandText(args)) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    pid_ = SpawnTool(args, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    signal(SIGPIPE, SIG_IGN);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitCode(pid_);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }
  // The next line of stdout, without its newline; "<timeout>" or "<eof>".
  std::string ReadLine(int timeoutMs = 30000) { return NextLine(out_, &buffer_, timeoutMs); }
  // Sends a line and returns the first line of the answer.
  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
  }
  // The next line of stderr, without its newline; "<timeout>" or "<eof>".
  std::string ReadErrLine(int timeoutMs = 30000) {
    return NextLine(err_, &errBuffer_, timeoutMs);
  }
  // Closes stdin and waits (bounded) for the exit; the rest of stdout and
  // stderr stay readable through rest() and err().
  int Finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    const Clock::time_point deadline = Clock::now() + HangBound();
    DrainUntil(deadline);
    int code = WaitBounded(pid_, what_, deadline);
    pid_ = -1;
    DrainUntil(Clock::now());  // what a killed child left
    errText_.insert(0, errBuffer_);
    errBuffer_.clear();
    return code;
  }
  pid_t pid() const { return pid_; }
  const std::string& rest() const { return buffer_; }
  const std::string& err() const { return errText_; }

 private:
  static std::string NextLine(int fd, std::string* buffer, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      size_t nl = buffer->find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer->substr(0, nl);
        buffer->erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return "<timeout>";
      if (fd < 0) return "<eof>";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      buffer->append(buf, static_cast<size_t>(n));
    }
  }
  // Reads stdout and stderr until both end or 'deadline' passes; closes
  // them when they end.
  void DrainUntil(Clock::time_point deadline) {
    while (out_ >= 0 || err_ >= 0) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int ready = poll(p, 2, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0 && left <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int& fd = i == 0 ? out_ : err_;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? buffer_ : errText_).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fd);
          fd = -1;
        }
      }
    }
  }
  std::string what_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::string errBuffer_;  // stderr read by ReadErrLine, not yet a line
  std::string errText_;
};

// A file system of 'type' mounted over 'dir' in a mount namespace of this
// test process's own (made on first use), so the tool processes it starts
// see it and nothing else does; unmounted with this object. Needs the
// right to mount (CI runs as root); why() says why it could not.
class PrivateMount {
 public:
  PrivateMount(const std::string& dir, const char* type, const char* options) : dir_(dir) {
    static const int unshared = unshare(CLONE_NEWNS) == 0 &&
                                        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                                    ? 0
                                    : errno;
    if (unshared != 0) {
      why_ = std::string("a mount namespace of its own: ") + std::strerror(unshared);
    } else if (mount("tavo-test", dir.c_str(), type, 0, options) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~PrivateMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

// A hex payload of 'bytes' bytes derived from 'seed'.
inline std::string HexData(size_t bytes, unsigned seed) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = (seed * 131 + static_cast<unsigned>(i) * 7 + 3) & 0xFF;
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

}  // namespace tooltest
