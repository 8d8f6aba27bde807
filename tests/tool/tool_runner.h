// Runs the real tavo binary: one-shot commands with their output and exit
// code, and long-running ones (the shell) driven line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
  pid_t pid = fork();
  if (pid == 0) {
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

inline int WaitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs tavo with 'args', feeding 'input' on stdin; collects both outputs.
inline Result Tavo(const std::vector<std::string>& args, const std::string& input = "",
                   const std::function<void()>& beforeExec = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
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
    if (poll(p, inFd >= 0 ? 3 : 2, 60000) <= 0) break;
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
  r.code = WaitCode(pid);
  return r;
}

// A tavo process kept running (the shell), written to and read from line
// by line.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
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
  std::string ReadLine(int timeoutMs = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends a line and returns the first line of the answer.
  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
  }
  // Closes stdin and waits for the exit; the rest of stdout and stderr stay
  // readable through rest() and err().
  int Finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    Drain(out_, &buffer_);
    Drain(err_, &errText_);
    int code = WaitCode(pid_);
    pid_ = -1;
    return code;
  }
  pid_t pid() const { return pid_; }
  const std::string& rest() const { return buffer_; }
  const std::string& err() const { return errText_; }

 private:
  static void Drain(int& fd, std::string* to) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) to->append(buf, static_cast<size_t>(n));
    close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::string errText_;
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
