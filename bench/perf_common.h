// Shared pieces of the record-path benchmarks: a Tavo database through the
// real module file, the LMDB peer, "the limit" (the work no design avoids:
// a robust process-shared recursive mutex, a binary search over one 4 KiB
// page, a 16-byte copy), IDs, clocks, medians and JSON lines.
#pragma once

#include <dovral/dovral.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/mman.h>
#include <tavo/tavo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace perf {

constexpr uint32_t kDataSize = 16;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kRecordSize = 8 + kDataSize + 8;  // ID, payload, day and count
// The 4 bytes taken off hold the page's record count: (4096 - 4) / 32 gives 127 records, which end
// at byte 4068.
constexpr uint32_t kPerPage = (kPage - 4) / kRecordSize;

// Monotonic time, so a change of the wall clock during a run can't bend a difference between two
// calls.
inline int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Seconds are widened before the multiplication, which would overflow 32 bits from the third
  // second on.
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Takes a copy because it sorts: the caller's samples keep their order. An even count averages the
// middle two, so {4, 1, 3, 2} gives 2.5; an empty sample gives 0.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Percentile (0..1) of a sample, by nearest rank.
inline double Percentile(std::vector<double>& v, double p) {
  // Unlike Median, this works on the caller's vector and leaves it reordered, so read anything
  // that depends on sample order first.
  if (v.empty()) return 0;
  // Ten samples at p = 0.5 give index 5, the sixth smallest. At p = 1 the product equals the size,
  // and the minimum pulls it back to the last element.
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Distinct IDs spread over the whole key space, as hashes are.
inline std::vector<uint64_t> Ids(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> ids;
  ids.reserve(n);
  // A duplicate leaves the list short after the erase, and the next pass then draws all n anew
  // rather than topping up. With n = 0 the loop never runs.
  while (ids.size() < n) {
    ids.resize(n);
    for (auto& id : ids) id = rng() | 1;  // odd: the misses below are even
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  // Undoes the order the duplicate check left, so callers don't visit the IDs in key order. It
  // draws from the same generator, so one seed repeats the whole list.
  std::shuffle(ids.begin(), ids.end(), rng);
  return ids;
}

// Creates a new directory under $PERF_DIR, or /dev/shm when that is unset or empty, and returns
// its path. Removing it is left to the caller.
inline std::string ScratchDir() {
  const char* base = std::getenv("PERF_DIR");
  std::string dir = std::string(base && *base ? base : "/dev/shm") + "/perflock-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(dir.begin(), dir.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return buf.data();
}

// One host with the module loaded, as a program that uses Tavo has it.
class TavoHost {
 public:
  // 'file' null: $TAVO_MODULE when set (another build of the module, for
  // an A/B run of whole programs), else the module built beside the
  // benchmark. Another module file may be named.
  explicit TavoHost(const char* file = nullptr) : host_(dv_host_create()) {
    if (!file) file = std::getenv("TAVO_MODULE");
    if (!file || !*file) file = TAVO_MODULE_FILE;
    if (dv_host_load_module(host_, file) < 0) {
      std::fprintf(stderr, "cannot load %s: %s\n", file, dv_host_last_error(host_));
      std::exit(2);
    }
  }
  // Objects created on the host have to be closed by now: declare the host before its TavoDb, as
  // op_cost does, and reverse destruction order sees to it.
  ~TavoHost() { dv_host_destroy(host_); }
  TavoHost(const TavoHost&) = delete;
  TavoHost& operator=(const TavoHost&) = delete;
  DvHost* get() const { return host_; }

 private:
  DvHost* host_;
};

class TavoDb {
 public:
  // An empty database; requestedSize 4096 is one cluster, larger sizes
  // start with that many bytes of clusters. fileName shares the region;
  // sharedReads asks for lookups without the lock (PROP_SHARED_READS).
  TavoDb(DvHost* host, uint32_t requestedSize, uint32_t maxSize, const std::string& fileName = "",
         uint32_t sharedReads = 0) {
    // Order matters from here on: properties go in between creation and init_done, and the methods
    // are looked up and InitNew called only afterwards.
    dv_object_create(host, IID_TAVO, &obj_);
    dv_property_set(obj_, PROP_MAX_SIZE, &maxSize, 4, nullptr);
    // Zero leaves the property untouched, so the module's own default applies.
    if (sharedReads) dv_property_set(obj_, PROP_SHARED_READS, &sharedReads, 4, nullptr);
    if (!fileName.empty())
      dv_property_set(obj_, PROP_FILE_NAME, fileName.c_str(),
                      static_cast<uint32_t>(fileName.size() + 1), nullptr);
    dv_object_init_done(obj_);
    // Looked up once and kept, so a timed call costs one indirect call and no lookup. Callers pass
    // obj() as the first argument, as in db.get(db.obj(), &id, out).
    get = reinterpret_cast<TavoGetRecordFn>(dv_object_method(obj_, TAVO_METHOD_GET_RECORD));
    put = reinterpret_cast<TavoUpdateRecordFn>(dv_object_method(obj_, TAVO_METHOD_UPDATE_RECORD));
    del = reinterpret_cast<TavoDeleteRecordFn>(dv_object_method(obj_, TAVO_METHOD_DELETE_RECORD));
    enumRecords =
        reinterpret_cast<TavoEnumRecordsFn>(dv_object_method(obj_, TAVO_METHOD_ENUM_RECORDS));
    auto initNew = reinterpret_cast<TavoInitNewFn>(dv_object_method(obj_, TAVO_METHOD_INIT_NEW));
    const tERROR e = initNew(obj_, 1, 8, kDataSize, requestedSize);
    if (e < 0) {
      std::fprintf(stderr, "InitNew failed: %s\n", dv_error_name(e));
      std::exit(2);
    }
  }
  ~TavoDb() { dv_object_close(obj_); }
  TavoDb(const TavoDb&) = delete;
  TavoDb& operator=(const TavoDb&) = delete;
  hOBJECT obj() const { return obj_; }

  TavoGetRecordFn get;
  TavoUpdateRecordFn put;
  TavoDeleteRecordFn del;
  TavoEnumRecordsFn enumRecords;

 private:
  hOBJECT obj_ = nullptr;
};

// LMDB on tmpfs, the peer: MDB_NOSYNC | MDB_WRITEMAP, integer keys, a
// reused read transaction per lookup, one write transaction per change.
class Lmdb {
 public:
  explicit Lmdb(const std::string& dir, size_t mapSize = size_t{4} << 30) {
    Check(mdb_env_create(&env_), "env_create");
    Check(mdb_env_set_mapsize(env_, mapSize), "set_mapsize");
    Check(mdb_env_set_maxreaders(env_, 126), "set_maxreaders");
    // NOSYNC leaves out the flush at commit. NOTLS ties a reader slot to its transaction instead
    // of the thread, so Walk or Begin(false) can open a second read transaction while reader_
    // still exists.
    Check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP | MDB_NOTLS, 0600), "env_open");
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &t), "txn_begin");
    // The null name means the environment's main database. INTEGERKEY compares keys as native
    // integers, so Walk's order is numeric.
    Check(mdb_dbi_open(t, nullptr, MDB_INTEGERKEY, &dbi_), "dbi_open");
    // The handle becomes usable by other transactions only once the one that opened it has
    // committed.
    Check(mdb_txn_commit(t), "commit");
  }
  ~Lmdb() {
    // LMDB wants every transaction ended before the environment closes; a reader that was reset
    // still counts as one.
    if (reader_) mdb_txn_abort(reader_);
    mdb_env_close(env_);
  }
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;

  // Keeps one read transaction for the object's lifetime: begun on the first call, renewed on
  // later ones, reset after each lookup. A renewal takes a fresh snapshot, so a Put committed
  // before the call is seen. As reader_ is shared, use Get from one thread at a time.
  bool Get(uint64_t id, void* out) {
    if (!reader_)
      Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "txn_begin ro");
    else
      Check(mdb_txn_renew(reader_), "txn_renew");
    MDB_val k{8, &id}, v{};
    const int rc = mdb_get(reader_, dbi_, &k, &v);
    // The value points into the map and is valid only while the snapshot is held, so the copy must
    // come before the reset. On a miss 'out' stays as it was.
    if (rc == 0) std::memcpy(out, v.mv_data, kDataSize);
    mdb_txn_reset(reader_);
    return rc == 0;
  }
  void Put(uint64_t id, const void* data) {
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &t), "txn_begin");
    // MDB_val has no const form; mdb_put only reads the payload. With flags 0 an existing key is
    // overwritten.
    MDB_val k{8, &id}, v{kDataSize, const_cast<void*>(data)};
    Check(mdb_put(t, dbi_, &k, &v, 0), "put");
    Check(mdb_txn_commit(t), "commit");
  }
  void Del(uint64_t id) {
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &t), "txn_begin");
    MDB_val k{8, &id};
    const int rc = mdb_del(t, dbi_, &k, nullptr);
    // An absent ID is no error here; the transaction is committed all the same, so a miss pays for
    // it too.
    if (rc != 0 && rc != MDB_NOTFOUND) Check(rc, "del");
    Check(mdb_txn_commit(t), "commit");
  }
  // The batched variant: the caller's transaction, committed (or, for
  // reading, reset and renewed) every so many operations.
  MDB_txn* Begin(bool write) {
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &t), "txn_begin");
    return t;
  }
  void Commit(MDB_txn* t) { Check(mdb_txn_commit(t), "commit"); }
  bool GetIn(MDB_txn* t, uint64_t id, void* out) {
    MDB_val k{8, &id}, v{};
    const int rc = mdb_get(t, dbi_, &k, &v);
    if (rc == 0) std::memcpy(out, v.mv_data, kDataSize);
    return rc == 0;
  }
  void PutIn(MDB_txn* t, uint64_t id, const void* data) {
    MDB_val k{8, &id}, v{kDataSize, const_cast<void*>(data)};
    Check(mdb_put(t, dbi_, &k, &v, 0), "put");
  }
  void DelIn(MDB_txn* t, uint64_t id) {
    MDB_val k{8, &id};
    const int rc = mdb_del(t, dbi_, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) Check(rc, "del");
  }
  // Every record in key order through one cursor in one read transaction.
  template <class F>
  void Walk(F&& f) {
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t), "txn_begin ro");
    MDB_cursor* cur = nullptr;
    Check(mdb_cursor_open(t, dbi_, &cur), "cursor_open");
    MDB_val k{}, v{};
    // Any nonzero code ends the walk, including the not-found that follows the last record or
    // comes at once from an empty database.
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      uint64_t id;
      std::memcpy(&id, k.mv_data, 8);
      // The payload is passed as a pointer into the map, without a copy: f must not keep it past
      // the walk.
      f(id, v.mv_data);
    }
    // A read-only transaction doesn't close its cursors, so this is done by hand, before the
    // transaction ends.
    mdb_cursor_close(cur);
    mdb_txn_abort(t);
  }
  // Many puts in one transaction: for filling.
  void PutAll(const std::vector<uint64_t>& ids, const void* data) {
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &t), "txn_begin");
    for (uint64_t id : ids) {
      MDB_val k{8, &id}, v{kDataSize, const_cast<void*>(data)};
      Check(mdb_put(t, dbi_, &k, &v, 0), "put");
    }
    Check(mdb_txn_commit(t), "commit");
  }

 private:
  // Exits at once, without undoing an open transaction: a benchmark whose peer failed has no
  // figure worth printing.
  static void Check(int rc, const char* what) {
    if (rc == 0) return;
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    std::exit(2);
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* reader_ = nullptr;
};

// The limit's table: pages of sorted 32-byte records chosen by the ID's
// top bits, as many pages as Tavo has for the same IDs, in shared memory.
class LimitTable {
 public:
  explicit LimitTable(const std::vector<uint64_t>& ids, uint32_t bits = 0) {
    // Doubles the page count until no page gets more than 127 IDs. 200 IDs can't fit the single
    // page of bits = 0, so at least bits = 1 is tried. The fullest page decides, not the average,
    // and 'bits' only sets where the search starts.
    for (;; ++bits) {
      std::vector<uint32_t> counts(size_t{1} << bits);
      bool fits = true;
      for (uint64_t id : ids)
        if (++counts[Index(id, bits)] > kPerPage) fits = false;
      if (fits) break;
    }
    bits_ = bits;
    pages_ = size_t{1} << bits;
    mem_ = static_cast<uint8_t*>(
        mmap(nullptr, pages_ * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // Append adds at the end of a page without searching, so the IDs must arrive in ascending
    // order. The fresh anonymous mapping is zero-filled, so every count starts at 0.
    std::vector<uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    uint8_t data[kDataSize] = {};
    for (uint64_t id : sorted) Append(id, data);
    auto* m =
        static_cast<pthread_mutex_t*>(mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The attributes make the lock cost what a real cross-process one does, so the mutex also
    // lives in a shared mapping of its own.
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    mutex_ = m;
  }
  ~LimitTable() {
    munmap(mem_, pages_ * kPage);
    munmap(mutex_, sizeof(pthread_mutex_t));
  }
  LimitTable(const LimitTable&) = delete;
  LimitTable& operator=(const LimitTable&) = delete;

  // The search alone: the position of the first record not below id.
  static uint32_t LowerBound(const uint8_t* page, uint64_t id) {
    uint32_t n = Count(page);
    const uint8_t* base = page + 4;
    uint32_t lo = 0;
    while (n > 0) {
      const uint32_t half = n / 2;
      uint64_t k;
      // Copied rather than read through a pointer: records start 4 bytes into the page, so the
      // keys aren't 8-byte aligned.
      std::memcpy(&k, base + size_t{lo + half} * kRecordSize, 8);
      if (k < id) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }
  // Takes no lock itself; Get and Overwrite hold the mutex around both the search and the use of
  // the pointer, since Insert and Delete move records.
  uint8_t* Find(uint64_t id) const {
    uint8_t* page = Page(id);
    const uint32_t k = LowerBound(page, id);
    if (k >= Count(page)) return nullptr;
    uint8_t* rec = page + 4 + size_t{k} * kRecordSize;
    uint64_t key;
    std::memcpy(&key, rec, 8);
    return key == id ? rec : nullptr;
  }

  bool Get(uint64_t id, void* out) {
    pthread_mutex_lock(mutex_);
    const uint8_t* rec = Find(id);
    if (rec) std::memcpy(out, rec + 8, kDataSize);
    pthread_mutex_unlock(mutex_);
    return rec != nullptr;
  }
  void Overwrite(uint64_t id, const void* data) {
    pthread_mutex_lock(mutex_);
    if (uint8_t* rec = Find(id)) std::memcpy(rec + 8, data, kDataSize);
    pthread_mutex_unlock(mutex_);
  }
  // The ID must be in the table: the number of records to move, n - k - 1, relies on k being a
  // real position.
  void Delete(uint64_t id) {
    pthread_mutex_lock(mutex_);
    uint8_t* page = Page(id);
    const uint32_t n = Count(page);
    const uint32_t k = LowerBound(page, id);
    uint8_t* rec = page + 4 + size_t{k} * kRecordSize;
    // Closes the gap; the ranges overlap, hence memmove. With n = 5 and k = 1, three records move
    // down.
    std::memmove(rec, rec + kRecordSize, size_t{n - k - 1} * kRecordSize);
    SetCount(page, n - 1);
    pthread_mutex_unlock(mutex_);
  }
  // The page must have a free slot and the ID must be new. The page count was fitted to the
  // constructor's IDs, so putting back one that was deleted fits.
  void Insert(uint64_t id, const void* data) {
    pthread_mutex_lock(mutex_);
    uint8_t* page = Page(id);
    const uint32_t n = Count(page);
    const uint32_t k = LowerBound(page, id);
    uint8_t* rec = page + 4 + size_t{k} * kRecordSize;
    // Moves the records from k up by one slot to open the gap; with n = 4 and k = 1 that is three.
    // At k = n nothing moves.
    std::memmove(rec + kRecordSize, rec, size_t{n - k} * kRecordSize);
    std::memcpy(rec, &id, 8);
    std::memcpy(rec + 8, data, kDataSize);
    SetCount(page, n + 1);
    pthread_mutex_unlock(mutex_);
  }
  // Resets only the counts; the old record bytes stay and are overwritten by later inserts. It
  // doesn't take the mutex, so no other thread may be using the table.
  void Clear() {
    for (size_t i = 0; i < pages_; ++i) SetCount(mem_ + i * kPage, 0);
  }
  uint8_t* Page(uint64_t id) const { return mem_ + size_t{Index(id, bits_)} * kPage; }
  // Pages follow the IDs' top bits, so going through i from 0 up to 2^Bits() - 1 meets the records
  // in key order.
  const uint8_t* PageAt(size_t i) const { return mem_ + i * kPage; }
  uint32_t Bits() const { return bits_; }

 private:
  static uint32_t Index(uint64_t id, uint32_t bits) {
    // Shifting a 64-bit value by 64 is undefined, so bits = 0 is handled apart. With bits = 2, an
    // ID whose top two bits are 11 goes to page 3.
    return bits ? static_cast<uint32_t>(id >> (64 - bits)) : 0;
  }
  static uint32_t Count(const uint8_t* page) {
    uint32_t n;
    std::memcpy(&n, page, 4);
    return n;
  }
  static void SetCount(uint8_t* page, uint32_t n) { std::memcpy(page, &n, 4); }
  void Append(uint64_t id, const uint8_t* data) {
    uint8_t* page = Page(id);
    const uint32_t n = Count(page);
    uint8_t* rec = page + 4 + size_t{n} * kRecordSize;
    std::memcpy(rec, &id, 8);
    std::memcpy(rec + 8, data, kDataSize);
    SetCount(page, n + 1);
  }

  uint32_t bits_ = 0;
  size_t pages_ = 0;
  uint8_t* mem_ = nullptr;
  pthread_mutex_t* mutex_ = nullptr;
};

// {"suite":..., "workload":..., "size":..., "contender":..., "metric": value, ...}
inline void JsonLine(const char* suite, const std::string& workload, size_t size,
                     const std::string& contender, const std::string& fields) {
  // Strings go in unescaped, so they must hold no quotes or backslashes. 'fields' is ready-made
  // JSON members without braces, and can't be empty because a comma precedes it.
  std::printf("{\"suite\":\"%s\",\"workload\":\"%s\",\"size\":%zu,\"contender\":\"%s\",%s}\n",
              suite, workload.c_str(), size, contender.c_str(), fields.c_str());
  // Lets a reader at the other end of a pipe see each line as it is finished.
  std::fflush(stdout);
}

inline bool HasArg(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

// The first match wins, and a flag that is the last argument has no value, so it yields the
// fallback. The result points into argv or is the fallback itself, not a copy.
inline const char* ArgValue(int argc, char** argv, const char* flag, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  return fallback;
}

inline std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    // Empty items are dropped: "a,,b," gives a and b, and an empty string gives an empty list.
    if (end > start) out.push_back(s.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Matches whole items only. An empty list wants nothing, so a default of "everything" has to be
// filled in by the caller.
inline bool Wanted(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace perf
