// The sync object's lock: a futex word naming its holder by an id at this
// lock, recursive, with a bounded spin before any sleep, at most one
// sleeper woken per release, and take-over from a holder that died.
//
// Invariants: 'owner' is 0 or the id of the thread that holds the lock;
// only that thread writes 'depth', and only while it holds it. An id
// (gen << kSlotBits | slot) is live while its slot's token is held by a
// living thread and the slot's gen is still 'gen'. A waiter takes the
// lock over only by a compare-and-swap from the dead id it saw, so at
// most one waiter recovers each death. Once the block was cut short under
// its users (its slots lost), an id is live while its id mark is held
// (MarkId): the ids threads cached before the cut stay theirs, and no new
// claim takes one of them.
#include "dovral/sync_lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "dovral/host_internal.h"
#include "dovral/sync_holder.h"

namespace dovral {

namespace {

// Longest a waiter spins before it sleeps in the kernel: well above one
// hand-off of a short critical section, far below a time slice.
constexpr int64_t kSpinNs = 4000;
// A sleeper wakes at least this often to see whether the holder died:
// nothing wakes it when a holder dies.
constexpr int64_t kSleepSliceNs = 4000000;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// A waiter that has waited this long asks for the lock to be handed to it,
// so arrivals that find it free cannot overtake it for ever.
constexpr int64_t kStarveNs = 1000000;

// The fork count; every cached id carries the count it was made under.
uint32_t g_epoch = 0;

void OnForkChild() { __atomic_fetch_add(&g_epoch, 1u, __ATOMIC_RELAXED); }

const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, OnForkChild);

struct ProcessView {
  DvSyncView view;
  LockBlock* block;
};

std::mutex g_viewsMu;
// Never freed, like the mappings; never destroyed either, so the views stay
// reachable (and valid for threads still running) through the process's end.
std::map<LockBlock*, ProcessView*>& g_views = *new std::map<LockBlock*, ProcessView*>;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

LockBlock* BlockOf(const DvSyncView* v) { return reinterpret_cast<const ProcessView*>(v)->block; }

uint32_t SlotOf(uint32_t id) { return id & (kSlots - 1); }
uint32_t GenOf(uint32_t id) { return id >> kSlotBits; }

uint32_t NextGen(uint32_t gen) {
  const uint32_t next = gen + 1;
  return next >= kGenLimit ? 1 : next;
}

// This thread's ids at the locks it used, valid under one fork count; a
// thread that ends gives up their marks (a fork's copies are the
// parent's).
struct ThreadIds {
  uint32_t epoch = 0;
  std::vector<std::pair<LockBlock*, uint32_t>> ids;
  ~ThreadIds() {
    if (epoch != __atomic_load_n(&g_epoch, __ATOMIC_RELAXED)) return;
    for (const auto& [block, id] : ids) DropId(block, id);
  }
};
thread_local ThreadIds t_ids;

// A block whose slot table cannot be trusted to tell who lives: cut short
// under its users, or still cut (no magic yet).
bool SlotsLost(const LockBlock* b) {
  return __atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kLockMagic ||
         __atomic_load_n(&b->cut, __ATOMIC_ACQUIRE) != 0;
}

// Generations a claim tries on one slot before it moves on: each that a
// live thread holds already (only after a cut) costs one.
constexpr int kGenTries = 8;

// Claims a free slot (never used, or left by a thread that ended): its
// token stays held by this thread for the rest of its life, and its id is
// marked as this thread's. 0 when every slot is taken by a live thread.
uint32_t Claim(LockBlock* b) {
  const uint32_t start = static_cast<uint32_t>(gettid()) * 2654435761u >> (32 - kSlotBits);
  for (uint32_t n = 0; n < kSlots; ++n) {
    const uint32_t slot = (start + n) & (kSlots - 1);
    LockSlot& s = b->slots[slot];
    const int rc = pthread_mutex_trylock(&s.token);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&s.token);
    } else if (rc != 0) {
      continue;
    }
    uint32_t gen = __atomic_load_n(&s.gen, __ATOMIC_RELAXED);
    for (int t = 0; t < kGenTries; ++t) {
      gen = NextGen(gen);
      __atomic_store_n(&s.gen, gen, __ATOMIC_RELEASE);
      if (MarkId(b, gen << kSlotBits | slot)) {
        // Who claimed it, for waiting notices (sync_holder.cpp reads these
        // in the reverse order).
        __atomic_store_n(&s.ownerPid, static_cast<int32_t>(getpid()), __ATOMIC_SEQ_CST);
        __atomic_store_n(&s.ownerTid, static_cast<int32_t>(gettid()), __ATOMIC_SEQ_CST);
        __atomic_store_n(&s.ownerGen, gen, __ATOMIC_SEQ_CST);
        return gen << kSlotBits | slot;
      }
    }
    pthread_mutex_unlock(&s.token);
  }
  return 0;
}

// This thread's id at b; claims one on first use (claim true).
uint32_t SelfId(LockBlock* b, bool claim) {
  const uint32_t epoch = __atomic_load_n(&g_epoch, __ATOMIC_RELAXED);
  if (t_ids.epoch != epoch) {
    t_ids.ids.clear();
    t_ids.epoch = epoch;
  }
  for (const auto& [block, id] : t_ids.ids)
    if (block == b) return id;
  if (!claim) return 0;
  const uint32_t id = Claim(b);
  if (id) t_ids.ids.emplace_back(b, id);
  return id;
}

// True when the thread behind 'id' is gone. A slot whose token is held
// belongs to a live thread; a dead one's token comes back marked by the
// kernel, and is then freed here for reuse under a new generation.
bool HolderDead(LockBlock* b, uint32_t id) {
  if (SlotsLost(b)) return !IdLive(b, id);
  LockSlot& s = b->slots[SlotOf(id)];
  if (__atomic_load_n(&s.gen, __ATOMIC_ACQUIRE) != GenOf(id)) return true;
  const int rc = pthread_mutex_trylock(&s.token);
  if (rc == EBUSY) return false;
  if (rc == EOWNERDEAD || rc == 0) {
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&s.token);
    // From the gen as it stands under the token, not the one read before
    // it: the slot may have moved on meanwhile, and a gen that went back
    // would hand a new thread the id of one that died.
    __atomic_store_n(&s.gen, NextGen(__atomic_load_n(&s.gen, __ATOMIC_RELAXED)), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s.token);
  }
  return true;
}

long Futex(uint32_t* word, int op, uint32_t val, const timespec* timeout) {
  return syscall(SYS_futex, word, op, val, timeout, nullptr, 0);
}

void WakeWords(DvSyncWords* w) { Futex(&w->owner, FUTEX_WAKE, 1, nullptr); }
void WakeOne(const DvSyncView* v) { WakeWords(v->words); }

bool TryTake(DvSyncWords* w, uint32_t id) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&w->owner, &expected, id, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// Takes the lock over from the dead holder 'dead'; false when another
// waiter did first or the lock moved on.
bool TakeOver(DvSyncWords* w, uint32_t dead, uint32_t id) {
  if (!__atomic_compare_exchange_n(&w->owner, &dead, id, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return false;
  w->depth = 0;
  __atomic_fetch_add(&w->recoveries, 1u, __ATOMIC_ACQ_REL);
  return true;
}

// Names 'id' as the waiter the next release hands the lock to. False when
// another live waiter is named already.
bool NameSelf(LockBlock* b, DvSyncWords* w, uint32_t id) {
  uint32_t cur = __atomic_load_n(&w->next, __ATOMIC_RELAXED);
  if (cur == id) return true;
  if (cur != 0 && !HolderDead(b, cur)) return false;
  return __atomic_compare_exchange_n(&w->next, &cur, id, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

// A named waiter that leaves without the lock. False when a release has
// already claimed the hand-off: the lock is on its way to this waiter.
bool Withdraw(DvSyncWords* w, uint32_t id) {
  uint32_t expected = id;
  return __atomic_compare_exchange_n(&w->next, &expected, 0u, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

tERROR LockWordsOf(LockBlock* b, DvSyncWords* w, uint32_t id, uint32_t timeoutMs) {
  uint32_t cur = __atomic_load_n(&w->owner, __ATOMIC_RELAXED);
  if (cur == id) {
    if (w->depth == UINT32_MAX) return errDV_FAILURE;
    ++w->depth;
    return 0;
  }
  if (cur == 0 && TryTake(w, id)) return 0;
  if (timeoutMs == 0) {
    cur = __atomic_load_n(&w->owner, __ATOMIC_RELAXED);
    if (cur != 0 && HolderDead(b, cur) && TakeOver(w, cur, id)) return warnDV_LOCK_RECOVERED;
    return TryTake(w, id) ? 0 : errDV_TIMEOUT;
  }
  const int64_t start = NowNs();
  // A program's dv_sync_cancel_waits after this ends the wait as a time-out.
  const uint32_t cancels = CancelCount();
  WaitScope noted;  // told to the program once the wait sleeps
  const int64_t deadline =
      timeoutMs == kWaitForever ? INT64_MAX : start + int64_t{timeoutMs} * 1000000;
  bool named = false;
  // Every way out with the lock: a named waiter that took it itself is
  // named no longer.
  auto took = [&](tERROR e) {
    if (named) Withdraw(w, id);
    return e;
  };
  for (;;) {
    const int64_t spinEnd = NowNs() + kSpinNs;
    for (uint32_t i = 1;; ++i) {
      cur = __atomic_load_n(&w->owner, __ATOMIC_ACQUIRE);
      if (cur == id) return 0;  // handed over by a release
      if (cur == 0) {
        if (TryTake(w, id)) return took(0);
        continue;
      }
      Pause();
      if ((i & 15) == 0 && NowNs() >= spinEnd) break;
    }
    if (HolderDead(b, cur)) {
      if (TakeOver(w, cur, id)) return took(warnDV_LOCK_RECOVERED);
      continue;
    }
    const int64_t now = NowNs();
    if (!named && now - start >= kStarveNs) named = NameSelf(b, w, id);
    if (now >= deadline || CancelCount() != cancels) {
      if (TryTake(w, id)) return took(0);
      if (!named || Withdraw(w, id)) return errDV_TIMEOUT;
      // A release claimed the hand-off before the withdrawal: the lock is
      // this waiter's within the release's next few instructions, unless
      // the releaser dies before them. Then this waiter takes it over; and
      // once another has, nothing is on its way here any more.
      const uint32_t releaser = __atomic_load_n(&w->owner, __ATOMIC_ACQUIRE);
      for (uint32_t i = 1;; ++i) {
        cur = __atomic_load_n(&w->owner, __ATOMIC_ACQUIRE);
        if (cur == id) return 0;
        if (cur != releaser || cur == 0) return errDV_TIMEOUT;
        // A failed take-over: the owner moved on (to this waiter, or to
        // another), which the next look tells.
        if ((i & 255) == 0 && HolderDead(b, cur) && TakeOver(w, cur, id))
          return warnDV_LOCK_RECOVERED;
        Pause();
      }
    }
    const int64_t slice = deadline - now < kSleepSliceNs ? deadline - now : kSleepSliceNs;
    const timespec rel{static_cast<time_t>(slice / 1000000000),
                       static_cast<long>(slice % 1000000000)};
    noted.Begin(b, w, start);
    // Counted before the last look, so a release either sees the count
    // or leaves the word changed and the wait returns at once.
    __atomic_fetch_add(&w->sleepers, 1u, __ATOMIC_SEQ_CST);
    cur = __atomic_load_n(&w->owner, __ATOMIC_SEQ_CST);
    if (cur != 0 && cur != id) Futex(&w->owner, FUTEX_WAIT, cur, &rel);
    __atomic_fetch_sub(&w->sleepers, 1u, __ATOMIC_SEQ_CST);
  }
}

tERROR ReleaseWordsOf(LockBlock* b, DvSyncWords* w, uint32_t id) {
  if (!id || __atomic_load_n(&w->owner, __ATOMIC_RELAXED) != id) return errDV_FAILURE;
  if (w->depth > 0) {
    --w->depth;
    return 0;
  }
  uint32_t next = __atomic_load_n(&w->next, __ATOMIC_SEQ_CST);
  if (next != 0 && next != id && !HolderDead(b, next) &&
      __atomic_compare_exchange_n(&w->next, &next, 0u, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_RELAXED)) {
    __atomic_exchange_n(&w->owner, next, __ATOMIC_SEQ_CST);
    // The named waiter may sleep among others on the word: wake them all.
    Futex(&w->owner, FUTEX_WAKE, INT_MAX, nullptr);
    return 0;
  }
  if (next != 0 && (next == id || HolderDead(b, next))) Withdraw(w, next);
  __atomic_exchange_n(&w->owner, 0u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&w->sleepers, __ATOMIC_SEQ_CST) != 0) WakeWords(w);
  return 0;
}

tERROR SlowLockWords(hOBJECT sync, DvSyncWords* w, uint32_t timeoutMs, DvSyncSelf* self) {
  const DvSyncView* v = static_cast<const DvSyncView*>(sync->data);
  LockBlock* b = BlockOf(v);
  const uint32_t id = SelfId(b, true);
  if (!id) return errDV_FAILURE;  // every slot held by a live thread
  *self = DvSyncSelf{v, __atomic_load_n(&g_epoch, __ATOMIC_RELAXED), id};
  return LockWordsOf(b, w, id, timeoutMs);
}

tERROR SlowReleaseWords(hOBJECT sync, DvSyncWords* w, DvSyncSelf* self) {
  const DvSyncView* v = static_cast<const DvSyncView*>(sync->data);
  LockBlock* b = BlockOf(v);
  const uint32_t id = SelfId(b, false);
  if (id) *self = DvSyncSelf{v, __atomic_load_n(&g_epoch, __ATOMIC_RELAXED), id};
  return ReleaseWordsOf(b, w, id);
}

int SlowHolderLive(hOBJECT sync, uint32_t id) {
  const DvSyncView* v = static_cast<const DvSyncView*>(sync->data);
  return id != 0 && !HolderDead(BlockOf(v), id);
}

tERROR SlowLock(hOBJECT sync, uint32_t timeoutMs, DvSyncSelf* self) {
  const DvSyncView* v = static_cast<const DvSyncView*>(sync->data);
  return SlowLockWords(sync, v->words, timeoutMs, self);
}

tERROR SlowRelease(hOBJECT sync, DvSyncSelf* self) {
  const DvSyncView* v = static_cast<const DvSyncView*>(sync->data);
  return SlowReleaseWords(sync, v->words, self);
}

// The host's own cache for callers of the table methods.
constinit thread_local DvSyncSelf t_tableSelf{};

bool IsSync(hOBJECT sync) {
  ObjectRec* rec = Rec(sync);
  return rec && rec->kind == ObjectKind::kSync && rec->lock && sync->data;
}

}  // namespace

bool InitLockSlots(LockBlock* b, uint32_t seed) {
  (void)g_atforkRegistered;
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0;
  for (uint32_t i = 0; ok && i < kSlots; ++i) {
    // Spread over the generations, so a new claim rarely meets an id
    // cached before (a meeting costs it one more try, never the id).
    b->slots[i].gen = seed ? (seed + i * 2654435761u) % (kGenLimit - 1) + 1 : 0;
    b->slots[i].ownerPid = b->slots[i].ownerTid = 0;
    b->slots[i].ownerGen = 0;
    ok = pthread_mutex_init(&b->slots[i].token, &a) == 0;
  }
  pthread_mutexattr_destroy(&a);
  return ok;
}

bool InitLockBlock(LockBlock* b) {
  b->words = DvSyncWords{};
  b->cut = 0;
  return InitLockSlots(b, 0);
}

DvSyncView* ViewOf(LockBlock* b, const DvFn* methods) {
  std::lock_guard<std::mutex> g(g_viewsMu);
  ProcessView*& pv = g_views[b];
  if (!pv)
    pv = new ProcessView{{methods, &b->words, &g_epoch, SlowLock, SlowRelease, WakeOne,
                          SlowLockWords, SlowReleaseWords, WakeWords, SlowHolderLive},
                         b};
  return &pv->view;
}

// A take-over answers 0 here: callers of the table have always been told
// only that they hold the lock. These are the table's own methods, so they
// never dispatch through the handle's table (an interposer calls them).
tERROR TableLock(hOBJECT sync, uint32_t timeoutMs) {
  if (!IsSync(sync)) return errDV_BAD_PARAMETER;
  tERROR e = 0;
  if (!dv_sync_lock_fast(sync, &t_tableSelf)) e = SlowLock(sync, timeoutMs, &t_tableSelf);
  return e == warnDV_LOCK_RECOVERED ? 0 : e;
}

tERROR TableRelease(hOBJECT sync) {
  if (!IsSync(sync)) return errDV_BAD_PARAMETER;
  return dv_sync_release_fast(sync, &t_tableSelf) ? 0 : SlowRelease(sync, &t_tableSelf);
}

}  // namespace dovral
