// The notes of the waits under way in this process, and the program's two
// calls on them: whose lock the longest wait is for, and the end of every
// wait under way (a user's Ctrl-C).
//
// Invariants: a note is taken by one waiter at a time ('taken'); its plain
// fields are written before 'words' is published and read only after
// 'words' was seen set, by a reader counted in 'readers'; a waiter that
// withdraws clears 'words' and then waits for the readers to leave before
// it gives the note back, so no reader ever touches a lock block or words
// a finished wait no longer keeps mapped.
#include "dovral/sync_holder.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace dovral {

namespace {

constexpr int kNotes = 64;  // waits noted at once; more wait unnoted

struct Note {
  std::atomic<uint32_t> taken{0};
  std::atomic<DvSyncWords*> words{nullptr};
  std::atomic<uint32_t> readers{0};
  LockBlock* block = nullptr;
  int64_t startNs = 0;
  int32_t tid = 0;
  uint32_t waitId = 0;
};

Note g_notes[kNotes];
std::atomic<uint32_t> g_cancels{0};
std::atomic<uint32_t> g_waitIds{0};

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

uint32_t CancelCount() { return g_cancels.load(std::memory_order_acquire); }

void WaitScope::Begin(LockBlock* block, DvSyncWords* words, int64_t startNs) {
  if (note_ >= 0) return;
  const int32_t tid = static_cast<int32_t>(gettid());
  const int first = static_cast<int>(static_cast<uint32_t>(tid) % kNotes);
  for (int n = 0; n < kNotes; ++n) {
    const int i = (first + n) % kNotes;
    Note& note = g_notes[i];
    uint32_t free = 0;
    if (!note.taken.compare_exchange_strong(free, 1, std::memory_order_acquire)) continue;
    note.block = block;
    note.startNs = startNs;
    note.tid = tid;
    note.waitId = g_waitIds.fetch_add(1, std::memory_order_relaxed) + 1;
    note.words.store(words, std::memory_order_seq_cst);
    note_ = i;
    return;
  }
}

void WaitScope::End() {
  if (note_ < 0) return;
  Note& note = g_notes[note_];
  note.words.store(nullptr, std::memory_order_seq_cst);
  // Pairs with the reader's count-then-look: either it saw the words
  // cleared, or this sees it counted and waits for it to finish.
  while (note.readers.load(std::memory_order_seq_cst) != 0) sched_yield();
  note.taken.store(0, std::memory_order_release);
  note_ = -1;
}

}  // namespace dovral

extern "C" DV_EXPORT int dv_sync_longest_wait(DvSyncWait* out) {
  using namespace dovral;
  if (!out || out->dwSize < offsetof(DvSyncWait, dwHolderId) + sizeof out->dwHolderId) return 0;
  DvSyncWait best{};
  bool found = false;
  const int64_t now = MonotonicNs();
  for (Note& note : g_notes) {
    if (note.taken.load(std::memory_order_relaxed) == 0) continue;
    note.readers.fetch_add(1, std::memory_order_seq_cst);
    DvSyncWords* words = note.words.load(std::memory_order_seq_cst);
    if (words && (!found || now - note.startNs > best.waitedNs)) {
      found = true;
      best = DvSyncWait{};
      const uint32_t id = __atomic_load_n(&words->owner, __ATOMIC_ACQUIRE);
      best.dwHolderId = id;
      best.waiterTid = note.tid;
      best.dwWaitId = note.waitId;
      best.waitedNs = now - note.startNs;
      if (id != 0) {
        const LockSlot& slot = note.block->slots[id & (kSlots - 1)];
        // Read in the reverse order of the claim's writes (gen, who,
        // ownerGen): who is the claim's of 'gen' only when both still say
        // the holder's generation.
        const uint32_t ownerGen = __atomic_load_n(&slot.ownerGen, __ATOMIC_SEQ_CST);
        const int32_t pid = __atomic_load_n(&slot.ownerPid, __ATOMIC_SEQ_CST);
        const int32_t tid = __atomic_load_n(&slot.ownerTid, __ATOMIC_SEQ_CST);
        const uint32_t gen = __atomic_load_n(&slot.gen, __ATOMIC_SEQ_CST);
        if (gen == id >> kSlotBits && ownerGen == gen) {
          best.holderPid = pid;
          best.holderTid = tid;
        }
      }
    }
    note.readers.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (!found) return 0;
  const uint32_t size = out->dwSize < sizeof best ? out->dwSize : sizeof best;
  best.dwSize = out->dwSize;
  std::memcpy(out, &best, size);
  return 1;
}

extern "C" DV_EXPORT uint32_t dv_sync_cancel_waits(void) {
  using namespace dovral;
  g_cancels.fetch_add(1, std::memory_order_acq_rel);
  uint32_t asleep = 0;
  for (Note& note : g_notes)
    if (note.words.load(std::memory_order_relaxed) != nullptr) ++asleep;
  return asleep;
}
