// Fault injection through the platform's service table: each entry gets a
// capture-free wrapper with static state that fails the chosen calls.
#include "support/os_faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace testsupport {

namespace {

using tavo::platform::File;
using tavo::platform::Os;

struct FaultState {
  std::atomic<bool> active{false};
  std::atomic<int> skip{0};
  std::atomic<int> times{0};
  std::atomic<int> hits{0};
  std::atomic<uint32_t> err{0};
};

constexpr size_t kCalls = static_cast<size_t>(OsCall::kGetPlatformFamily) + 1;
FaultState g_state[kCalls];

FaultState& StateOf(OsCall c) { return g_state[static_cast<size_t>(c)]; }

// Whether this call is one to fail; a failing call has its last error set.
bool Trip(OsCall c) {
  FaultState& s = StateOf(c);
  if (!s.active.load()) return false;
  if (s.skip.load() > 0) {
    s.skip.fetch_sub(1);
    return false;
  }
  int t = s.times.load();
  if (t == 0) return false;
  if (t > 0) s.times.fetch_sub(1);
  s.hits.fetch_add(1);
  tavo::platform::SetLastError(s.err.load());
  return true;
}

// A transfer cut short: half of it really happens, so the file shows what
// a real short write leaves behind.
template <class Fn, class Buf>
bool ShortTransfer(OsCall c, Fn original, File* f, Buf buf, uint32_t len, uint32_t* count) {
  uint32_t done = 0;
  original(f, buf, len / 2, &done);
  if (count) *count = done;
  tavo::platform::SetLastError(StateOf(c).err.load());
  return false;
}

// A real commit that fails before its rename consumes the file and removes
// the temporary one; callers rely on that.
bool CommitFailed(OsCall c, File* f, const char* tempPath, const char* /*path*/) {
  tavo::platform::posix().DiscardReplacement(f, tempPath);
  tavo::platform::SetLastError(StateOf(c).err.load());
  return false;
}

template <OsCall C, auto M, class Sig = decltype(M)>
struct Hook;

template <OsCall C, auto M, class R, class... A>
struct Hook<C, M, R (*Os::*)(A...)> {
  static inline R (*original)(A...) = nullptr;

  static R Call(A... a) {
    if (!Trip(C)) return original(a...);
    if constexpr (C == OsCall::kReadFile || C == OsCall::kWriteFile) {
      return ShortTransfer(C, original, a...);
    } else if constexpr (C == OsCall::kCommitReplacement) {
      return CommitFailed(C, a...);
    } else {
      return R{};
    }
  }
  static void Install() {
    original = tavo::platform::os().*M;
    tavo::platform::os().*M = &Call;
  }
  static void Restore() { tavo::platform::os().*M = original; }
};

#define TAVO_OS_FAULT_ENTRIES(X)           \
  X(kCreateMapping, CreateMapping)         \
  X(kOpenMapping, OpenMapping)             \
  X(kCreateFileMapping, CreateFileMapping) \
  X(kMapView, MapView)                     \
  X(kUnmapView, UnmapView)                 \
  X(kCommit, Commit)                       \
  X(kFlushView, FlushView)                 \
  X(kLiveHolders, LiveHolders)             \
  X(kOpenFile, OpenFile)                   \
  X(kReadFile, ReadFile)                   \
  X(kWriteFile, WriteFile)                 \
  X(kSyncFile, SyncFile)                   \
  X(kCreateReplacement, CreateReplacement) \
  X(kCommitReplacement, CommitReplacement) \
  X(kGetTempPath, GetTempPath)             \
  X(kGetTempFileName, GetTempFileName)     \
  X(kDeleteFile, DeleteFile)               \
  X(kForEachTempFile, ForEachTempFile)     \
  X(kGetPlatformFamily, GetPlatformFamily)

struct Entry {
  void (*install)();
  void (*restore)();
};

Entry EntryFor(OsCall c) {
  switch (c) {
#define TAVO_OS_FAULT_CASE(e, m) \
  case OsCall::e:                \
    return {&Hook<OsCall::e, &Os::m>::Install, &Hook<OsCall::e, &Os::m>::Restore};
    TAVO_OS_FAULT_ENTRIES(TAVO_OS_FAULT_CASE)
#undef TAVO_OS_FAULT_CASE
  }
  std::fprintf(stderr, "ScopedOsFault: unknown call %d\n", static_cast<int>(c));
  std::abort();
}

}  // namespace

ScopedOsFault::ScopedOsFault(OsCall call, uint32_t err, int skip, int times) : call_(call) {
  FaultState& s = StateOf(call);
  if (s.active.load()) {
    std::fprintf(stderr, "ScopedOsFault: call %d already has a fault\n", static_cast<int>(call));
    std::abort();
  }
  s.skip = skip;
  s.times = times;
  s.hits = 0;
  s.err = err;
  EntryFor(call).install();
  s.active = true;
}

ScopedOsFault::~ScopedOsFault() {
  StateOf(call_).active = false;
  EntryFor(call_).restore();
}

int ScopedOsFault::hits() const { return StateOf(call_).hits.load(); }

}  // namespace testsupport
