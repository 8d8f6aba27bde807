// Shared reads (PROP_SHARED_READS): a region created with them is read
// without the lock by every object that attaches, whatever that object
// asked for; lookups then never return a torn, stale-after-newer or
// foreign record while other processes change, grow, clear, save or die in
// the middle of a change; with the option off nothing of it shows.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"
#include "tavo/storage/control.h"
#include "tavo/storage/crash_point.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

// A payload that names its record and its version and checks itself: any
// mix of two states, or of two records, fails Valid.
constexpr uint32_t kDataSize = 40;
struct Payload {
  uint64_t id;
  uint32_t version;  // 1 and up
  uint8_t fill[24];
  uint32_t check;
};
static_assert(sizeof(Payload) == kDataSize);

uint32_t CheckOf(const Payload& p) {
  uint32_t h = 2166136261u;
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  for (size_t i = 0; i < offsetof(Payload, check); ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}
Payload Make(uint64_t id, uint32_t version) {
  Payload p{};
  p.id = id;
  p.version = version;
  for (size_t i = 0; i < sizeof p.fill; ++i)
    p.fill[i] = static_cast<uint8_t>((id >> (i % 8 * 8)) ^ (version * 31 + i));
  p.check = CheckOf(p);
  return p;
}
bool Valid(const Payload& p, uint64_t id) {
  if (p.id != id || p.version == 0) return false;
  const Payload m = Make(id, p.version);
  return std::memcmp(&m, &p, sizeof p) == 0;
}

uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

template <class F>
tERROR Retry(F&& f) {
  for (;;) {
    const tERROR e = f();
    if (e != errDV_TIMEOUT) return e;
  }
}

// Memory every process of a test sees.
template <class T>
T* SharedBlock() {
  void* mem = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  return new (mem) T{};
}
template <class T>
void FreeBlock(T* t) {
  t->~T();
  munmap(t, sizeof(T));
}

Db SharedObject(ModuleHost& host, const std::string& file, uint32_t asked, uint32_t maxSize = 0) {
  hOBJECT obj = nullptr;
  EXPECT_GE(dv_object_create(host.host, IID_TAVO, &obj), 0);
  Db db(obj);
  if (maxSize) db.SetU32(PROP_MAX_SIZE, maxSize);
  if (asked) {
    EXPECT_GE(db.SetU32(PROP_SHARED_READS, asked), 0);
  }
  if (!file.empty()) db.SetName(file);
  EXPECT_GE(dv_object_init_done(obj), 0);
  return db;
}

// The record of that ID in the region, by a walk of its clusters.
const uint8_t* RawRecord(Db& db, uint64_t id) {
  for (uint32_t c = 0; c < db.header()->dwClusters; ++c)
    for (uint32_t k = 0; k < db.CountIn(c); ++k)
      if (tavo::Load64(db.Record(c, k)) == id) return db.Record(c, k);
  return nullptr;
}
uint32_t AccessCountOf(Db& db, uint64_t id) {
  const uint8_t* r = RawRecord(db, id);
  return r ? tavo::AccessCount(r, db.header()->dwRecordSize) : 0xFFFFFFFFu;
}
uint32_t DayOf(Db& db, uint64_t id) {
  const uint8_t* r = RawRecord(db, id);
  return r ? tavo::LastAccessDay(r, db.header()->dwRecordSize) : 0xFFFFFFFFu;
}

// Whether any sequence word of the region was ever stored.
bool SequenceWordsUntouched(Db& db) {
  tavo::DatabaseObject* d = db.data();
  if (d->pLocks->dwShapeSeq != 0) return false;
  for (uint32_t i = 0; i < d->dwClusterLocks; ++i)
    if (tavo::ClusterLocksOf(d->pLocks)[i].dwSeq != 0) return false;
  return true;
}

// ---- The setting: the region's, followed by every attacher ----

struct Following {
  const char* name;
  uint32_t creatorAsks;
  uint32_t attacherAsks;
  bool byLoad;  // the creator loads a saved file (else InitNew); the attacher joins by Load
};
void PrintTo(const Following& f, std::ostream* os) { *os << f.name; }

class SharedReadsSetting : public ::testing::TestWithParam<Following> {};

TEST_P(SharedReadsSetting, IsTheRegionsForEveryAttacherInAnyProcess) {
  const Following& f = GetParam();
  ModuleHost host(1, 300);
  modtest::ScratchName name;
  const std::string saved = name.dir.file("saved.tavo");
  {
    Db maker = host.Object();
    ASSERT_EQ(maker.InitNew(kDataSize), 0);
    for (uint64_t i = 1; i <= 50; ++i) {
      const Payload p = Make(Mix(i), 1);
      ASSERT_GE(maker.Put(Mix(i), &p), 0);
    }
    ASSERT_GE(maker.Save(saved), 0);
  }
  Db creator = SharedObject(host, name.path, f.creatorAsks);
  EXPECT_EQ(creator.GetU32(PROP_SHARED_READS), f.creatorAsks);  // detached: what was asked
  if (f.byLoad) {
    ASSERT_GE(creator.Load(saved), 0);
  } else {
    ASSERT_EQ(creator.InitNew(kDataSize), 0);
    for (uint64_t i = 1; i <= 50; ++i) {
      const Payload p = Make(Mix(i), 1);
      ASSERT_GE(creator.Put(Mix(i), &p), 0);
    }
  }
  EXPECT_EQ(creator.GetU32(PROP_SHARED_READS), f.creatorAsks);
  EXPECT_EQ(creator.data()->pControl->dwSharedReads, f.creatorAsks);
  const uint64_t id = Mix(7);
  const uint32_t countBefore = AccessCountOf(creator, id);

  // Another process attaches asking the opposite, and reads 20 times.
  const int rc = testsupport::RunChild([&] {
    Db other = SharedObject(host, name.path, f.attacherAsks);
    const tERROR e = f.byLoad ? other.Load(saved) : other.InitNew(kDataSize);
    if (e < 0) return 10;
    if (other.GetU32(PROP_SHARED_READS) != f.creatorAsks) return 11;
    for (int i = 0; i < 20; ++i) {
      Payload got{};
      if (Retry([&] { return other.Get(id, &got); }) != 0 || !Valid(got, id)) return 12;
    }
    // Lookups answered without the lock, counted by the object.
    const uint32_t hits = other.data()->dwSharedHits;
    if (f.creatorAsks ? hits < 19 : hits != 0) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  if (f.creatorAsks) {
    // On: the lookups of the day it was stamped took no lock and wrote
    // nothing (the first of the child may have, to stamp its own day).
    EXPECT_LE(AccessCountOf(creator, id), countBefore + 1);
  } else {
    // Off: exact, one per lookup; no sequence word was ever stored.
    EXPECT_EQ(AccessCountOf(creator, id), countBefore + 20);
    EXPECT_TRUE(SequenceWordsUntouched(creator));
  }
  EXPECT_TRUE(creator.Sound());
}

const Following kFollowing[] = {
    {"off_by_default", 0, 0, false},
    {"off_attacher_asks_on", 0, 1, false},
    {"on_attacher_asks_nothing", 1, 0, false},
    {"on_both", 1, 1, false},
    {"loaded_on_joined_by_a_load_asking_nothing", 1, 0, true},
    {"loaded_off_joined_by_a_load_asking_on", 0, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, SharedReadsSetting, ::testing::ValuesIn(kFollowing),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The day stamp stays exact, the access count takes the locked lookups ----

TEST(SharedReads, StampTodayUnderTheLockAndCountOnlyThoseLookups) {
  struct Case {
    uint32_t asked;
    uint32_t sameDayGets;
    uint32_t countAfterSameDay;  // the insert's 1, plus what the lookups add
    uint32_t countAfterNextDay;  // and one lookup of the next day, then the same gets again
  };
  const Case cases[] = {
      {0, 5, 1 + 5, 1 + 5 + 1 + 5},
      {1, 5, 1, 1 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ModuleHost host(1, 300);
    Db db = SharedObject(host, "", c.asked);
    ASSERT_EQ(db.InitNew(kDataSize), 0);
    modtest::StampDay(db, 20100);
    const uint64_t id = Mix(3);
    const Payload p = Make(id, 1);
    ASSERT_EQ(db.Put(id, &p), 0);
    const uint32_t day = DayOf(db, id);
    for (uint32_t i = 0; i < c.sameDayGets; ++i) {
      Payload got{};
      ASSERT_EQ(db.Get(id, &got), 0);
      ASSERT_TRUE(Valid(got, id));
    }
    EXPECT_EQ(AccessCountOf(db, id), c.countAfterSameDay);
    EXPECT_EQ(DayOf(db, id), day);
    // The next day: the first lookup moves the stamp, under the lock.
    modtest::StampDay(db, 20101);
    ASSERT_EQ(db.Get(id, nullptr), 0);
    EXPECT_EQ(DayOf(db, id), day + 1);
    for (uint32_t i = 0; i < c.sameDayGets; ++i) ASSERT_EQ(db.Get(id, nullptr), 0);
    EXPECT_EQ(AccessCountOf(db, id), c.countAfterNextDay);
    // A missing ID is missing either way, and changes nothing.
    EXPECT_EQ(db.Get(Mix(4), nullptr), errNOT_FOUND);
    // Detail traces go the locked way, with every trace of the lookup.
    dv_object_set_trace_levels(db.obj, 1, 0xFFFF);
    host.log.Clear();
    ASSERT_EQ(db.Get(id, nullptr), 0);
    EXPECT_TRUE(host.log.ContainsAt(600, "tavo\tGetRecord: pRecord="));
  }
}

// ---- Faults: the lookup without the lock meets them silently, the locked one traces ----

TEST(SharedReads, AFaultIsTracedOnceAsTheLockedLookupsAndTheRegionStaysUsable) {
  struct Case {
    const char* name;
    bool cutShort;  // the region's shared object truncated; else the caller's buffer unreadable
    uint32_t code;
  };
  const Case cases[] = {{"region cut short", true, 0xC0000006u},
                        {"caller's buffer", false, 0xC0000005u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleHost host(1, 300);
    modtest::ScratchName name;
    Db db = SharedObject(host, name.path, 1);
    ASSERT_EQ(db.InitNew(kDataSize), 0);
    const uint64_t id = Mix(9);
    const Payload p = Make(id, 1);
    ASSERT_EQ(db.Put(id, &p), 0);
    Payload got{};
    ASSERT_EQ(db.Get(id, &got), 0);  // the lookups of today go without the lock
    ASSERT_GT(db.data()->dwSharedHits, 0u);
    void* out = &got;
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    if (c.cutShort) {
      ASSERT_EQ(truncate(modtest::ShmPath(db).c_str(), 0), 0);
    } else {
      out = page;
    }
    host.log.Clear();
    EXPECT_EQ(db.Get(id, out), errFAILURE);
    char text[96];
    std::snprintf(text, sizeof text, "tavo\tGetRecord: exception handled 0x%08X", c.code);
    size_t traced = 0;
    for (const auto& [level, line] : host.log.lines) traced += line.find(text) != std::string::npos;
    EXPECT_EQ(traced, 1u) << host.log.Dump();
    munmap(page, 4096);
    if (!c.cutShort) {
      // Nothing was left held or suspect for good: the next lookups answer.
      EXPECT_EQ(Retry([&] { return db.Get(id, &got); }), 0);
      EXPECT_TRUE(Valid(got, id));
    }
  }
}

// ---- Readers against writers, growth, clears and saves in other processes ----

constexpr uint32_t kIds = 3000;
constexpr uint32_t kWriters = 2;
constexpr uint32_t kReaders = 3;
constexpr uint64_t kReaderLookups = 1000000;

uint64_t IdOf(uint32_t i) { return Mix(0x5EED0000ull + i); }

// What the processes share: each ID's versions as its one writer gives
// them, and what the readers found wrong.
struct Board {
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> readersDone;
  std::atomic<uint32_t> started[kIds];    // the version a Put is storing, or stored
  std::atomic<uint32_t> committed[kIds];  // the version the last finished Put stored
  std::atomic<uint64_t> lookups[kReaders];
  std::atomic<uint64_t> hits[kReaders];    // answered without the lock
  std::atomic<uint64_t> wrong[kReaders];   // torn, foreign, too old or unborn
  std::atomic<uint64_t> changes;           // finished Puts and Deletes
  std::atomic<uint64_t> disturbances;      // clears, saves and joins done
  char firstWrong[kReaders][160];
};

int Writer(ModuleHost& host, const std::string& file, uint32_t w, Board* b) {
  Db db = SharedObject(host, file, 0, 0x400000);
  if (Retry([&] { return db.InitNew(kDataSize, 0); }) != 0) return 10;
  uint64_t r = Mix(w + 1);
  while (!b->stop.load(std::memory_order_relaxed)) {
    r = Mix(r);
    const uint32_t i = static_cast<uint32_t>(r % (kIds / kWriters)) * kWriters + w;
    const uint64_t id = IdOf(i);
    if (r >> 60 == 0) {  // 1 in 16: deleted
      if (Retry([&] { return db.Del(id); }) == errFAILURE) return 11;
    } else {
      const uint32_t v = b->started[i].load(std::memory_order_relaxed) + 1;
      b->started[i].store(v, std::memory_order_seq_cst);
      const Payload p = Make(id, v);
      if (Retry([&] { return db.Put(id, &p); }) < 0) return 12;
      b->committed[i].store(v, std::memory_order_seq_cst);
    }
    b->changes.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

void NoteWrong(Board* b, uint32_t reader, const char* what, uint64_t id, uint32_t v, uint32_t c) {
  if (b->wrong[reader].fetch_add(1) == 0)
    std::snprintf(b->firstWrong[reader], sizeof b->firstWrong[reader],
                  "%s: id %016llx version %u, committed %u", what,
                  static_cast<unsigned long long>(id), v, c);
}

int Reader(ModuleHost& host, const std::string& file, uint32_t reader, Board* b) {
  Db db = SharedObject(host, file, 0, 0x400000);
  if (Retry([&] { return db.InitNew(kDataSize, 0); }) != 0) return 20;
  if (db.GetU32(PROP_SHARED_READS) != 1) return 21;
  std::vector<uint32_t> lastSeen(kIds, 0);
  uint64_t r = Mix(100 + reader);
  for (uint64_t n = 0; n < kReaderLookups; ++n) {
    r = Mix(r);
    const uint32_t i = static_cast<uint32_t>(r % kIds);
    const uint64_t id = IdOf(i);
    const uint32_t floor = b->committed[i].load(std::memory_order_seq_cst);
    Payload got{};
    const tERROR e = db.Get(id, &got);
    const uint32_t ceiling = b->started[i].load(std::memory_order_seq_cst);
    if (e == errDV_TIMEOUT || e == errNOT_FOUND) continue;  // deleted or cleared meanwhile
    if (e < 0) {
      NoteWrong(b, reader, "lookup failed", id, 0, floor);
      continue;
    }
    if (!Valid(got, id)) {
      NoteWrong(b, reader, "torn or foreign", id, got.version, floor);
    } else if (got.version > ceiling) {
      NoteWrong(b, reader, "never written", id, got.version, ceiling);
    } else if (got.version < floor || got.version < lastSeen[i]) {
      // Older than a version whose Put had returned, or than one this
      // reader saw before: deletes and clears make records go, never
      // come back older.
      NoteWrong(b, reader, "older than seen", id, got.version, floor);
    }
    if (got.version > lastSeen[i]) lastSeen[i] = got.version;
  }
  b->lookups[reader] = kReaderLookups;
  b->hits[reader] = db.data()->dwSharedHits;
  b->readersDone.fetch_add(1);
  return 0;
}

struct Disturber {
  const char* name;
  // One whole-region change by a process of its own; null: none (the
  // writers' first inserts still double the region from one cluster).
  void (*once)(ModuleHost& host, Db& db, const std::string& file);
};
void PrintTo(const Disturber& d, std::ostream* os) { *os << d.name; }

const Disturber kDisturbers[] = {
    {"growth", nullptr},
    {"clear", [](ModuleHost&, Db& db, const std::string&) {
       (void)Retry([&] { return db.Clear(); });
       usleep(3000);
     }},
    {"save_and_join_by_load", [](ModuleHost& host, Db& db, const std::string& file) {
       (void)db.Save(file);
       Db joiner = host.Object();
       (void)joiner.Load(file);  // joins the live region: an attach under its lock
     }},
};

class SharedReadsUnderChange : public ::testing::TestWithParam<Disturber> {};

TEST_P(SharedReadsUnderChange, NeverShowATornForeignOrStaleRecord) {
  const Disturber& dist = GetParam();
  ModuleHost host(1, 300);
  modtest::ScratchName name;
  Board* b = SharedBlock<Board>();
  // The test's object makes the region, with shared reads, at one cluster.
  Db db = SharedObject(host, name.path, 1, 0x400000);
  ASSERT_EQ(db.InitNew(kDataSize, 0), 0);
  std::vector<int> pids;
  for (uint32_t w = 0; w < kWriters; ++w)
    pids.push_back(testsupport::Spawn([&, w] { return Writer(host, name.path, w, b); }));
  for (uint32_t r = 0; r < kReaders; ++r)
    pids.push_back(testsupport::Spawn([&, r] { return Reader(host, name.path, r, b); }));
  int disturber = -1;
  if (dist.once)
    disturber = testsupport::Spawn([&] {
      Db own = SharedObject(host, name.path, 0, 0x400000);
      if (Retry([&] { return own.InitNew(kDataSize, 0); }) != 0) return 30;
      while (!b->stop.load(std::memory_order_relaxed)) {
        dist.once(host, own, name.path);
        b->disturbances.fetch_add(1);
      }
      return 0;
    });
  // The readers end by count; writers and the disturber when told.
  for (int waited = 0; b->readersDone.load() < kReaders && waited < 60000; waited += 5) usleep(5000);
  b->stop = 1;
  for (int pid : pids) EXPECT_EQ(testsupport::Wait(pid), 0);
  if (disturber > 0) {
    EXPECT_EQ(testsupport::Wait(disturber), 0);
  }
  uint64_t hits = 0;
  for (uint32_t r = 0; r < kReaders; ++r) {
    EXPECT_EQ(b->wrong[r].load(), 0u) << "reader " << r << ": " << b->firstWrong[r];
    EXPECT_EQ(b->lookups[r].load(), kReaderLookups);
    hits += b->hits[r];
  }
  // The lock-free way was taken, and the others changed while it was.
  EXPECT_GT(hits, kReaderLookups / 100);
  EXPECT_GT(b->changes.load(), 1000u);
  if (dist.once) {
    EXPECT_GT(b->disturbances.load(), 2u);
  }
  ASSERT_EQ(db.Get(IdOf(0), nullptr) == errFAILURE, false);  // re-maps to the grown size
  if (dist.once != kDisturbers[1].once) {
    EXPECT_GT(db.header()->dwClusters, 1u);
  }
  EXPECT_TRUE(db.Sound());
  std::printf("[ %s ] %llu lookups, %llu without the lock, %llu changes, %llu disturbances\n",
              dist.name, static_cast<unsigned long long>(kReaders * kReaderLookups),
              static_cast<unsigned long long>(hits),
              static_cast<unsigned long long>(b->changes.load()),
              static_cast<unsigned long long>(b->disturbances.load()));
  FreeBlock(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedReadsUnderChange, ::testing::ValuesIn(kDisturbers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A writer killed in the middle of a change while readers read ----

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

constexpr int kKilled = 128 + 9;
constexpr uint32_t kNeighbours = 60;  // records sharing the clusters with the target

std::vector<std::pair<std::string, uint32_t>> PointsOf(const std::string& recorded) {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::map<std::string, uint32_t> passes;
  size_t at = 0;
  while (at < recorded.size()) {
    size_t end = recorded.find('\n', at);
    if (end == std::string::npos) end = recorded.size();
    std::string line = recorded.substr(at, end - at);
    if (!line.empty()) out.emplace_back(line, ++passes[line]);
    at = end + 1;
  }
  return out;
}

// The target's states: absent (0) or at a version. The neighbours are at
// version 1, and absent after the change only when it empties the region.
enum class KillOp { kRecord, kClear, kGrow };
struct KillCase {
  const char* name;
  KillOp op;
  uint32_t before;  // the target's version before the change, 0: absent
  uint32_t after;   // after it
};
void PrintTo(const KillCase& k, std::ostream* os) { *os << k.name; }

const KillCase kKillCases[] = {
    {"overwrite", KillOp::kRecord, 5, 6},
    {"delete", KillOp::kRecord, 5, 0},
    {"insert", KillOp::kRecord, 0, 7},
    // Whole-region changes: every record goes, or the full cluster splits
    // (the readers' views fall behind the region's size).
    {"clear", KillOp::kClear, 5, 0},
    {"growth", KillOp::kGrow, 5, 5},
};

// What one reader saw of the target (0) and of the neighbours (1).
struct Watch {
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> sawBefore[2][2], sawAfter[2][2], backwards[2][2];
  std::atomic<uint64_t> wrong[2], lookups[2];
};

class SharedReadsKilledWriter : public ::testing::TestWithParam<KillCase> {};

TEST_P(SharedReadsKilledWriter, ReadersNeverSeeAHalfChangeAndTheNextHolderRecovers) {
  const KillCase& kc = GetParam();
  ModuleHost host(1, 300);
  // The target and its neighbours all lie in one cluster of a one-cluster
  // region (any ID selects cluster 0), so every lookup meets the change;
  // for a growth the cluster is full and the change inserts one more; a
  // clear empties sixteen clusters.
  const uint64_t target = Mix(42);
  uint32_t neighbours = kNeighbours;
  auto fill = [&](Db& db) {
    if (kc.op == KillOp::kGrow) neighbours = db.header()->RecordsPerCluster - 1;
    for (uint32_t i = 0; i < neighbours; ++i) {
      const Payload p = Make(Mix(1000 + i), 1);
      ASSERT_GE(db.Put(Mix(1000 + i), &p), 0);
    }
    if (kc.before) {
      const Payload p = Make(target, kc.before);
      ASSERT_GE(db.Put(target, &p), 0);
    }
  };
  auto change = [&](Db& db) -> tERROR {
    if (kc.op == KillOp::kClear) return db.Clear();
    if (kc.op == KillOp::kGrow) {
      const Payload p = Make(Mix(7), 1);
      return db.Put(Mix(7), &p);
    }
    if (!kc.after) return db.Del(target);
    const Payload p = Make(target, kc.after);
    return db.Put(target, &p);
  };
  const uint32_t neighbourAfter = kc.op == KillOp::kClear ? 0 : 1;
  // A clear of many clusters first makes them one, then empties it: in
  // between, a reader without the lock would find cluster 0 for every ID.
  const uint32_t requested = kc.op == KillOp::kClear ? 0x10000 : 0;
  std::vector<std::pair<std::string, uint32_t>> points;
  {
    Db ref = SharedObject(host, "", 1);
    ASSERT_EQ(ref.InitNew(kDataSize, requested), 0);
    fill(ref);
    tavo::seam::RecordCrashPoints(true);
    const tERROR e = change(ref);
    tavo::seam::RecordCrashPoints(false);
    ASSERT_GE(e, 0);
    if (kc.op == KillOp::kGrow) {
      ASSERT_GT(ref.header()->dwClusters, 1u);
    }
    points = PointsOf(tavo::seam::RecordedCrashPoints());
  }
  ASSERT_FALSE(points.empty());
  for (const auto& [point, pass] : points) {
    SCOPED_TRACE(point + " #" + std::to_string(pass));
    modtest::ScratchName name;
    Db a = SharedObject(host, name.path, 1);
    ASSERT_EQ(a.InitNew(kDataSize, requested), 0);
    fill(a);
    Watch* w = SharedBlock<Watch>();
    std::vector<int> readers;
    for (uint32_t r = 0; r < 2; ++r)
      readers.push_back(testsupport::Spawn([&, r] {
        Db db = SharedObject(host, name.path, 0);
        if (db.InitNew(kDataSize, 0) != 0) return 20;
        w->ready.fetch_add(1);
        uint64_t n = 0;
        // Reads on after the stop until it has met the settled state too.
        for (uint32_t afterStop = 0; afterStop < 50; n++) {
          if (w->stop.load()) ++afterStop;
          const int which = n % 4 == 0 ? 0 : 1;
          const uint64_t id = which == 0 ? target : Mix(1000 + n % neighbours);
          const uint32_t before = which == 0 ? kc.before : 1;
          const uint32_t after = which == 0 ? kc.after : neighbourAfter;
          Payload got{};
          const tERROR e = db.Get(id, &got);
          if (e == errDV_TIMEOUT) continue;
          const uint32_t state = e == errNOT_FOUND ? 0 : got.version;
          if ((e < 0 && e != errNOT_FOUND) || (state && !Valid(got, id)) ||
              (state != before && state != after)) {
            w->wrong[r].fetch_add(1);
            continue;
          }
          if (before == after) continue;
          if (state == before) {
            if (w->sawAfter[r][which]) w->backwards[r][which] = 1;
            w->sawBefore[r][which] = 1;
          } else {
            w->sawAfter[r][which] = 1;
          }
        }
        w->lookups[r] = n;
        return 0;
      }));
    while (w->ready.load() < 2) usleep(1000);
    const int rc = testsupport::RunChild([&] {
      ModuleHost mh(1, 300);
      Db b = SharedObject(mh, name.path, 0);
      if (b.InitNew(kDataSize, 0) != 0) return 2;
      usleep(2000);  // the readers are well under way
      tavo::seam::ArmCrashPoint(point.c_str(), pass);
      (void)change(b);
      return 3;  // the point was never reached
    });
    ASSERT_EQ(rc, kKilled);
    usleep(2000);
    w->stop = 1;
    for (int pid : readers) EXPECT_EQ(testsupport::Wait(pid), 0);
    // The state the next holder settled: the change whole or not at all.
    auto stateOf = [&](uint64_t id) -> uint32_t {
      Payload got{};
      const tERROR e = Retry([&] { return a.Get(id, &got); });
      EXPECT_TRUE((e >= 0 && Valid(got, id)) || e == errNOT_FOUND) << e;
      return e >= 0 ? got.version : 0;
    };
    const uint32_t now[2] = {stateOf(target), stateOf(Mix(1000))};
    ASSERT_TRUE(now[0] == kc.before || now[0] == kc.after) << now[0];
    ASSERT_TRUE(now[1] == 1 || now[1] == neighbourAfter) << now[1];
    for (uint32_t r = 0; r < 2; ++r)
      for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(std::to_string(r) + (which ? " neighbours" : " target"));
        // Undone: nobody saw the change. Done: nobody saw it undone after.
        const uint32_t before = which == 0 ? kc.before : 1;
        const uint32_t after = which == 0 ? kc.after : neighbourAfter;
        if (before != after && now[which] == before) {
          EXPECT_EQ(w->sawAfter[r][which].load(), 0u);
        }
        EXPECT_EQ(w->backwards[r][which].load(), 0u);
      }
    for (uint32_t r = 0; r < 2; ++r) {
      EXPECT_EQ(w->wrong[r].load(), 0u) << r;
      EXPECT_GT(w->lookups[r].load(), 50u) << r;
    }
    EXPECT_TRUE(a.Sound());
    for (uint32_t i = 0; i < neighbours; ++i) EXPECT_EQ(stateOf(Mix(1000 + i)), now[1]) << i;
    FreeBlock(w);
  }
  std::printf("[ %s ] a writer killed at each of %zu points under two readers\n", kc.name,
              points.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedReadsKilledWriter, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
