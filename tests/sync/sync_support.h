// Fleet tests: a redis-server of the test's own on a free port of
// 127.0.0.1 (stopped by its pid), agents as real `tavo sync` processes,
// one DOVRAL_SYNC_SCOPE per simulated machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tool/tool_runner.h"

namespace synctest {

inline bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find(':', at);
    if (end == p.npos) end = p.size();
    std::string dir = p.substr(at, end - at);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Skips the test outside CI when there is no redis-server; in CI a missing
// server fails it.
#define REQUIRE_REDIS()                                                         \
  do {                                                                          \
    if (!synctest::OnPath("redis-server")) {                                    \
      if (std::getenv("CI")) FAIL() << "redis-server is missing in CI";         \
      GTEST_SKIP() << "redis-server is not installed";                          \
    }                                                                           \
  } while (0)

// A port nobody listened on a moment ago.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return 0;
  }
  const int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Whether something answers PING on the port within the time.
inline bool Pings(int port, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write(s, "PING\r\n", 6) == 6) {
      char buf[16] = {};
      if (read(s, buf, sizeof buf - 1) > 0 &&
          (std::string(buf).find("PONG") != std::string::npos ||
           std::string(buf).find("NOAUTH") != std::string::npos)) {
        close(s);
        return true;
      }
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// In a child forked to run a server: it dies with the test process, so a
// test killed at its time-out, or one that returns early from a failed
// assertion, leaves no server running on behind it.
inline void DieWithTest(pid_t test) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != test) _exit(127);  // the test was gone before the call
}

class RedisServer {
 public:
  // 'dir' holds the append-only file when 'aof' is set.
  // 'extra': more options of the server ("--requirepass", "pw").
  RedisServer(std::string dir, bool aof, std::vector<std::string> extra = {})
      : dir_(std::move(dir)), aof_(aof), extra_(std::move(extra)) {}
  ~RedisServer() { Kill(); }

  bool Start() {
    for (int tries = 0; tries < 5; ++tries) {
      if (port_ == 0) port_ = FreePort();
      const pid_t test = getpid();
      pid_ = fork();
      if (pid_ == 0) {
        DieWithTest(test);
        const std::string log = dir_ + "/redis.log";
        FILE* f = freopen(log.c_str(), "a", stdout);
        (void)f;
        dup2(1, 2);
        const std::string port = std::to_string(port_);
        std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1",
                                         "--save", "", "--appendonly", aof_ ? "yes" : "no",
                                         "--appendfsync", "always", "--dir", dir_,
                                         "--daemonize", "no", "--protected-mode", "yes"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("redis-server", argv.data());
        _exit(127);
      }
      if (Pings(port_, 5000)) return true;
      Kill();
      port_ = 0;
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    tooltest::WaitCode(pid_);
    pid_ = -1;
  }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  bool aof_;
  std::vector<std::string> extra_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A `tavo sync` of one machine, its stderr in 'log'.
inline pid_t StartAgent(const std::string& scope, const std::string& file,
                        const std::string& endpoint, const std::string& fleet,
                        const std::string& log, std::vector<std::string> extra = {}) {
  testsupport::OwnScope(scope);
  std::vector<std::string> args = {"sync", file, "--redis", endpoint, "--fleet", fleet, "-v"};
  args.insert(args.end(), extra.begin(), extra.end());
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = tooltest::SpawnTool(args, devnull, devnull, err,
                                  [scope] { setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1); });
  close(devnull);
  close(err);
  return pid;
}

// The exit code of a child that should end by itself; killed (and -1)
// when it has not ended within the time.
inline int WaitExit(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  tooltest::WaitCode(pid);
  return -1;
}

// -1 when pid is not a child of ours still to be reaped: it was stopped
// before, and its pid may be anyone's by now.
inline int StopAgent(pid_t pid) { return testsupport::KillChild(pid, SIGTERM); }

// The tool in one machine's scope.
inline tooltest::Result On(const std::string& scope, const std::vector<std::string>& args) {
  testsupport::OwnScope(scope);
  return tooltest::Tavo(args, "", [scope] { setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1); });
}

// Whether 'done' comes true within the time (looked at every 50 ms).
template <class F>
bool Within(int ms, F&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits (bounded) until tavo info on the scope's database shows 'text'.
inline bool InfoShows(const std::string& scope, const std::string& db, const std::string& text,
                      int timeoutMs = 15000) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (On(scope, {"info", db}).out.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace synctest
