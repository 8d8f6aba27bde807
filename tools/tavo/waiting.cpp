// The waiting notice and the Ctrl-C that ends a wait. The host notes every
// wait of this process that sleeps; a watcher thread reads the longest and
// names its holder, and the signal handler asks the host to end the waits.
#include "waiting.h"

#include <dovral/dovral.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace tavotool {

namespace {

constexpr int64_t kNoticeAfterNs = 1000000000;  // 1 s
constexpr auto kLookEvery = std::chrono::milliseconds(100);
constexpr size_t kMostCommandChars = 200;

volatile std::sig_atomic_t g_waitInterrupted = 0;

std::mutex g_lastMu;
std::string g_lastHolder;   // as the last notice named it
std::string g_lastSubject;  // FILE of that notice
std::string g_lastLeaves;   // what a Ctrl-C then leaves

extern "C" void OnWaitInterrupt(int) {
  if (dv_sync_cancel_waits() > 0) {
    g_waitInterrupted = 1;
    return;
  }
  // Not waiting: a Ctrl-C stops the command as it always has (the signal
  // is blocked in here and lands when the handler returns).
  std::signal(SIGINT, SIG_DFL);
  std::raise(SIGINT);
}

// The command line of 'pid' in one line: arguments separated by spaces,
// control characters as '?', cut short with "…"; empty when unreadable.
std::string CommandLine(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string line;
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    line += c == 0 ? ' ' : (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > kMostCommandChars) line = line.substr(0, kMostCommandChars) + "…";
  return line;
}

}  // namespace

std::string DescribeHolder(int32_t pid, int32_t tid) {
  if (pid <= 0) return "another process (its pid is not known)";
  if (pid == ::getpid()) return "another thread of this process";
  std::string text = "pid " + std::to_string(pid);
  // The holder's ids are its own: from another pid namespace they may name
  // some other process, which its thread tells.
  struct stat st {};
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  if (tid > 0 && ::stat(task.c_str(), &st) != 0) return text + " (not visible from here)";
  const std::string command = CommandLine(pid);
  return command.empty() ? text : text + " (" + command + ")";
}

WaitWatch::WaitWatch(bool quiet) : quiet_(quiet), thread_([this] { Run(); }) {}

WaitWatch::~WaitWatch() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WaitWatch::SetSubject(const std::string& subject, const std::string& leaves) {
  std::lock_guard<std::mutex> g(mu_);
  subject_ = subject;
  leaves_ = leaves;
}

void WaitWatch::Run() {
  uint32_t toldWait = 0;
  int32_t toldPid = -1;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, kLookEvery, [this] { return stop_; })) {
    // After a Ctrl-C the command is on its way out: a wait its clean-up
    // begins (a close that waits for the same holder) ends too.
    if (g_waitInterrupted) dv_sync_cancel_waits();
    DvSyncWait w{};
    w.dwSize = sizeof w;
    if (!dv_sync_longest_wait(&w) || w.waitedNs < kNoticeAfterNs || w.dwHolderId == 0) continue;
    if (w.dwWaitId == toldWait && w.holderPid == toldPid) continue;
    toldWait = w.dwWaitId, toldPid = w.holderPid;
    const std::string holder = DescribeHolder(w.holderPid, w.holderTid);
    {
      std::lock_guard<std::mutex> g(g_lastMu);
      g_lastHolder = holder;
      g_lastSubject = subject_;
      g_lastLeaves = leaves_;
    }
    if (!quiet_)
      std::fprintf(stderr,
                   "tavo: %s: waiting for the database's lock, held by %s, for %lld s; Ctrl-C "
                   "stops waiting\n",
                   subject_.c_str(), holder.c_str(),
                   static_cast<long long>(w.waitedNs / kNoticeAfterNs));
  }
}

void InstallWaitInterrupt() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnWaitInterrupt;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

bool WaitInterrupted() { return g_waitInterrupted != 0; }

bool ClearWaitInterrupted() {
  const bool was = g_waitInterrupted != 0;
  g_waitInterrupted = 0;
  return was;
}

bool InterruptWaits() {
  if (dv_sync_cancel_waits() == 0) return false;
  g_waitInterrupted = 1;
  return true;
}

std::string InterruptedLine() {
  std::lock_guard<std::mutex> g(g_lastMu);
  const std::string subject = g_lastSubject.empty() ? "tavo" : g_lastSubject;
  return subject + ": stopped waiting for the database's lock" +
         (g_lastHolder.empty() ? std::string() : ", held by " + g_lastHolder) +
         " (Ctrl-C)" + (g_lastLeaves.empty() ? std::string() : "; " + g_lastLeaves);
}

}  // namespace tavotool
