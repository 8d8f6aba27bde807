// Test helpers shared by every test area.
#include "support/test_support.h"

#include "platform/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
// Each test process gets its own lock scope and temporary directory, so
// tests running in parallel never contend for the shared lock name or
// delete each other's temporary files. Children inherit both.
struct IsolateProcess {
  IsolateProcess() {
    if (!std::getenv("DOVRAL_SYNC_SCOPE")) {
      std::string scope = "t" + std::to_string(getpid());
      setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1);
      scopes.insert(scope);
    }
    scopeOwner = getpid();
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/tavo-test-XXXXXX";
    std::vector<char> buf(dir.begin(), dir.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
      tmp = buf.data();
      setenv("TMPDIR", tmp.c_str(), 1);
      owner = getpid();
    }
  }
  ~IsolateProcess() {
    if (!tmp.empty() && owner == getpid()) {
      std::error_code ec;
      std::filesystem::remove_all(tmp, ec);
    }
    if (scopeOwner != getpid()) return;
    for (const std::string& scope : scopes) RemoveScopedObjects(scope);
  }
  // Locks outlive their users by design, and a killed test's regions stay
  // until a sweep: this scope's go with the process that chose it, also
  // those its children made as another user (root sees every user's
  // directory in /dev/shm).
  static void RemoveScopedObjects(const std::string& syncScope) {
    std::string dir;
    if (tavo::platform::UserObjectDirectory(&dir).ok()) RemoveScopedIn(dir, syncScope);
    if (geteuid() != 0) return;
    DIR* shm = opendir("/dev/shm");
    if (!shm) return;
    while (dirent* e = readdir(shm)) {
      const std::string name = e->d_name;
      if (name.rfind("dovral.", 0) == 0) RemoveScopedIn("/dev/shm/" + name, syncScope);
    }
    closedir(shm);
  }
  static void RemoveScopedIn(const std::string& dir, const std::string& syncScope) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const std::string lock = std::string(tavo::platform::kLockKind) + "." + syncScope + ".";
    const std::string region = std::string(tavo::platform::kRegionKind) + "." + syncScope + ".";
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(lock, 0) == 0 || name.rfind(region, 0) == 0)
        unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
  }
  std::string tmp;
  pid_t owner = 0;
  std::set<std::string> scopes;  // this process's own and those it marked
  pid_t scopeOwner = 0;
};
IsolateProcess g_isolate;
}  // namespace

const std::string& OwnScope(const std::string& scope) {
  if (g_isolate.scopeOwner == getpid()) g_isolate.scopes.insert(scope);
  return scope;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/scratch-XXXXXX";
  std::vector<char> buf(dir.begin(), dir.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int Spawn(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
      rc = 99;
    }
    _exit(rc);
  }
  return pid;
}

int Wait(int pid) {
  int status = 0;
  int r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunChild(const std::function<int()>& fn) { return Wait(Spawn(fn)); }

int KillChild(int pid, int sig) {
  if (pid <= 0) return -1;
  // waitid with WNOWAIT asks without reaping: ECHILD means pid is not (or
  // no longer) our child, and then it must not be signalled.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  kill(pid, sig);
  if (sig == SIGSTOP || sig == SIGCONT) return 0;
  return Wait(pid);
}

Gate::Gate() {
  if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}
Gate::~Gate() {
  close(fds_[0]);
  close(fds_[1]);
}
void Gate::Open() {
  char c = 1;
  (void)!write(fds_[1], &c, 1);
}
bool Gate::WaitOpen(int timeoutMs) {
  pollfd p{fds_[0], POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

void TraceLog::Sink(void* ctx, hOBJECT, uint32_t level, const char* line) {
  auto* log = static_cast<TraceLog*>(ctx);
  std::lock_guard<std::mutex> g(log->mu);
  log->lines.emplace_back(level, line);
}
bool TraceLog::Contains(const std::string& text) const {
  for (auto& l : lines)
    if (l.second.find(text) != std::string::npos) return true;
  return false;
}
bool TraceLog::ContainsAt(uint32_t level, const std::string& text) const {
  for (auto& l : lines)
    if (l.first == level && l.second.find(text) != std::string::npos) return true;
  return false;
}
void TraceLog::Clear() {
  std::lock_guard<std::mutex> g(mu);
  lines.clear();
}
std::string TraceLog::Dump() const {
  std::ostringstream os;
  for (auto& l : lines) os << l.first << ": " << l.second << "\n";
  return os.str();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}
void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace testsupport
