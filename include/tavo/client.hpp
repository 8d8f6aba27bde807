/// @file
/// A small RAII C++ client over the Dovral host and the Tavo module: the host
/// with the module loaded, database objects, their properties and methods.
/// Every call of Database is one call of the module; results are Status
/// values, never exceptions, since not-found and full are ordinary outcomes.
/// Needs C++20 (std::span).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "tavo/client.hpp needs C++20 (std::span): compile with -std=c++20 or later; C programs use tavo/tavo_db.h"
#endif

#include <dovral/dovral.h>
#include <tavo/tavo.h>
#include <tavo/stored_limits.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo {

/// The success of a put that evicted other records to make room
/// ("warnRECORDS_EVICTED", TAVO_DB_EVICTED of the C API): a result of the
/// client, never of the module, which answers such a put as any insert.
inline constexpr tERROR kWarnRecordsEvicted = DV_ERR(0x1E296002);

/// The result of a host or module call: the tERROR, its name and, after a
/// failure, the reason in plain words (the operation, the path, the
/// system's text where there is one). Ignoring one is a warning: a failed
/// save or put looks exactly like a good one otherwise.
class [[nodiscard]] Status {
 public:
  Status() = default;
  explicit Status(tERROR code) : code_(code) {}
  Status(tERROR code, std::string message) : code_(code), message_(std::move(message)) {}
  /// The success of a put that evicted 'records' (at least 1) other records
  /// to make room: code warnRECORDS_EVICTED.
  static Status Evicted(uint32_t records) {
    Status s(kWarnRecordsEvicted);
    s.evicted_ = records;
    return s;
  }
  tERROR code() const { return code_; }
  bool ok() const { return code_ >= 0; }
  explicit operator bool() const { return ok(); }
  bool notFound() const { return code_ == errNOT_FOUND; }
  /// A put that overwrote an existing record.
  bool updated() const { return code_ == warnRECORD_UPDATED; }
  /// The number of records a successful put evicted to make room (0 when
  /// none: the usual case). Eviction happens only when the ID's cluster is
  /// full and the database is at its size limit.
  uint32_t evicted() const { return evicted_; }
  /// "errNOT_FOUND", "warnRECORD_UPDATED", "warnRECORDS_EVICTED", ...
  const char* name() const {
    return code_ == kWarnRecordsEvicted ? "warnRECORDS_EVICTED" : dv_error_name(code_);
  }
  /// Empty on success; on failure never empty.
  const std::string& message() const { return message_; }

 private:
  tERROR code_ = 0;
  uint32_t evicted_ = 0;
  std::string message_;
};

/// How many records the module's eviction discards from a full cluster
/// announced by the cluster-full message ('records': the cluster's whole
/// records of 'recordSize' bytes, in ID order): those whose last-access day
/// is one of the values the running minimum took while the cluster is read
/// in ID order (the lowest day and the two it displaced last), the lowest
/// IDs first, at most 10. A receiver that makes room in the cluster
/// prevents it.
inline uint32_t RecordsEvictedFrom(std::span<const uint8_t> records, uint32_t recordSize) {
  constexpr uint32_t kMostDiscarded = 10;
  if (recordSize < TAVO_RECORD_TRAILER) return 0;
  const size_t n = records.size() / recordSize;
  auto day = [&](size_t k) {
    const uint8_t* p = records.data() + k * recordSize + recordSize - TAVO_RECORD_TRAILER;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  uint32_t m0 = UINT32_MAX, m1 = UINT32_MAX, m2 = UINT32_MAX;
  for (size_t k = 0; k < n; ++k)
    if (const uint32_t d = day(k); d < m0) m2 = m1, m1 = m0, m0 = d;
  uint32_t discarded = 0;
  for (size_t k = 0; k < n && discarded < kMostDiscarded; ++k)
    if (const uint32_t d = day(k); d == m0 || d == m1 || d == m2) ++discarded;
  return discarded;
}

namespace detail {

// A put in progress on this thread, so the host's own cluster-full
// receiver can tell it that the module is about to evict. Puts nest (a
// receiver may put), hence the chain.
//
// The count is the module's own (PROP_RECORDS_DISCARDED of the object,
// read before the first eviction and after the put), so whatever the
// receivers do meanwhile (delete, clear, refill the cluster, put through
// another handle) it is what was lost. A module without that property
// leaves the count to the prediction from the announced records.
struct PendingPut {
  hOBJECT obj = nullptr;
  uint32_t recordSize = 0;
  uint32_t evicted = 0;            // predicted: records the announced evictions discard
  uint32_t lastAnnounced = 0;      // of them, those of the latest message
  uint64_t lowId = 0, highId = 0;  // the latest announced cluster's IDs
  bool counted = false;            // discardedBefore holds the module's count
  uint32_t discardedBefore = 0;    // PROP_RECORDS_DISCARDED when counting began
  uint32_t nestedDiscarded = 0;    // discarded by puts of the same object nested since
  PendingPut* outer = nullptr;
};
inline thread_local PendingPut* t_pendingPut = nullptr;

// The module's count of records obj's updates discarded; false when the
// module keeps none.
inline bool ReadDiscarded(hOBJECT obj, uint32_t* out) {
  uint32_t size = 0;
  return dv_property_get(obj, PROP_RECORDS_DISCARDED, out, sizeof *out, &size) >= 0 &&
         size == sizeof *out;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The receiver every Host installs: counts what the put it belongs to
// will evict.
inline void CountEviction(void*, hOBJECT obj, uint32_t, uint32_t, void* buffer, uint32_t size) {
  for (PendingPut* p = t_pendingPut; p; p = p->outer) {
    if (p->obj != obj) continue;
    // The message comes before the eviction it announces.
    if (!p->counted) p->counted = ReadDiscarded(obj, &p->discardedBefore);
    const std::span<const uint8_t> records(static_cast<const uint8_t*>(buffer), buffer ? size : 0);
    uint32_t n = RecordsEvictedFrom(records, p->recordSize);
    // A full cluster loses at least one record, whatever its shape says.
    if (n == 0) n = 1;
    p->evicted += n;
    p->lastAnnounced = n;
    if (records.size() >= p->recordSize && p->recordSize >= 8) {
      p->lowId = Load64(records.data());
      p->highId =
          Load64(records.data() + records.size() - records.size() % p->recordSize - p->recordSize);
    } else {
      p->lowId = 0, p->highId = UINT64_MAX;
    }
    return;
  }
}

}  // namespace detail

/// The record ID of a text key: the first 8 bytes of the MD5 of the text,
/// little-endian. The flat C API's tavo_key_id, the tool's --key and the
/// Python package all reach this one rule.
inline uint64_t KeyId(std::string_view text) {
  uint8_t digest[16];
  dv_md5(text.data(), text.size(), digest);
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | digest[i];
  return id;
}

/// Whether a helper that takes a database file name canonicalises it first.
enum class PathMode { kCanonical, kAsGiven };

/// The real path of the name's directory (links resolved) joined with its
/// last name, so one file named two ways yields one text, and so one live
/// database. The last name itself is kept as given (it may not exist yet).
/// Empty on failure, with errno set.
inline std::string CanonicalPath(std::string_view path) {
  if (path.empty() || path.back() == '/') {
    errno = path.empty() ? ENOENT : EISDIR;
    return {};
  }
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                    ? std::string("/")
                                                    : std::string(path.substr(0, slash));
  std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (last == "." || last == "..") {
    errno = EISDIR;
    return {};
  }
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) return {};
  std::string out(resolved);
  if (out.back() != '/') out += '/';
  return out + last;
}

/// A cluster-full message: the full cluster's records, in ID order, just
/// before up to 10 of them are evicted (RecordsEvictedFrom says which). A
/// receiver runs on the thread of the put, under the database's lock; one
/// that deletes a record of the cluster prevents the eviction.
using ClusterFullHandler = std::function<void(hOBJECT obj, std::span<const uint8_t> records)>;

/// A message subscription; unsubscribes when destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(DvHost* host, ClusterFullHandler fn)
      : host_(host), fn_(new ClusterFullHandler(std::move(fn))) {
    token_ = dv_host_subscribe(host_, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL,
                               &Subscription::Deliver, fn_.get());
  }
  Subscription(Subscription&& o) noexcept
      : host_(std::exchange(o.host_, nullptr)),
        token_(std::exchange(o.token_, 0)),
        fn_(std::move(o.fn_)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      host_ = std::exchange(o.host_, nullptr);
      token_ = std::exchange(o.token_, 0);
      fn_ = std::move(o.fn_);
    }
    return *this;
  }
  ~Subscription() { Reset(); }
  bool active() const { return token_ != 0; }
  void Reset() {
    if (token_) dv_host_unsubscribe(host_, token_);
    token_ = 0;
    fn_.reset();
  }

 private:
  static void Deliver(void* ctx, hOBJECT obj, uint32_t, uint32_t, void* buffer, uint32_t size) {
    (*static_cast<ClusterFullHandler*>(ctx))(
        obj, std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), buffer ? size : 0));
  }
  DvHost* host_ = nullptr;
  uint32_t token_ = 0;
  std::unique_ptr<ClusterFullHandler> fn_;  // stable address: the host keeps it as context
};

/// The host with the Tavo module loaded. Outlives every Database made from it.
class Host {
 public:
  using TraceSink = std::function<void(uint32_t level, std::string_view line)>;

  /// Starts the host; it counts the records every put of its Databases
  /// evicts (Status::evicted()) through a cluster-full receiver of its own.
  Host() : host_(dv_host_create()) {
    if (host_)
      evictionReceiver_ =
          dv_host_subscribe(host_, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL,
                            &detail::CountEviction, nullptr);
  }
  ~Host() {
    if (!host_) return;
    dv_host_unsubscribe(host_, evictionReceiver_);
    dv_host_destroy(host_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  DvHost* get() const { return host_; }
  explicit operator bool() const { return host_ != nullptr; }

  /// The module file to load: 'explicitPath', else $TAVO_MODULE, else the
  /// bare name "tavo", which the host looks up in its module directory
  /// (found from where the host library itself lies, so a moved
  /// installation still finds its module).
  static std::string FindModule(std::string_view explicitPath = {}) {
    if (!explicitPath.empty()) return std::string(explicitPath);
    if (const char* env = std::getenv("TAVO_MODULE"); env && *env) return env;
    return "tavo";
  }

  /// Loads the module found by FindModule(explicitPath).
  Status LoadModule(std::string_view explicitPath = {}) {
    if (!host_) return Status(errDV_NO_MEMORY);
    modulePath_ = FindModule(explicitPath);
    return Status(dv_host_load_module(host_, modulePath_.c_str()));
  }
  const std::string& modulePath() const { return modulePath_; }
  /// The host's text on the last failed load (empty when none).
  std::string lastError() const { return host_ ? dv_host_last_error(host_) : "no host"; }

  /// Trace lines whose level lies in [minLevel, maxLevel] reach the sink
  /// (stderr when none is set). Applies to the root and to objects created
  /// afterwards; set it before LoadModule to see the module's load traces.
  void SetTraceLevels(uint16_t minLevel, uint16_t maxLevel) {
    dv_host_set_default_trace_levels(host_, minLevel, maxLevel);
    dv_object_set_trace_levels(dv_host_root(host_), minLevel, maxLevel);
  }
  void SetTraceSink(TraceSink sink) {
    sink_ = std::move(sink);
    dv_host_set_trace_sink(host_, sink_ ? &Host::DeliverTrace : nullptr, this);
  }

  /// Calls 'fn' for every cluster-full message of this host's objects, on
  /// the thread that runs the method that evicts.
  Subscription OnClusterFull(ClusterFullHandler fn) { return Subscription(host_, std::move(fn)); }

 private:
  static void DeliverTrace(void* ctx, hOBJECT, uint32_t level, const char* line) {
    auto* self = static_cast<Host*>(ctx);
    if (self->sink_) self->sink_(level, line ? line : "");
  }
  DvHost* host_;
  uint32_t evictionReceiver_ = 0;
  std::string modulePath_;
  TraceSink sink_;
};

/// The shape a database was created with.
struct DbInfo {
  uint32_t databaseId = 0;      ///< the caller's number kept in the header
  uint32_t recordIdSize = 0;    ///< bytes per ID: 8
  uint32_t recordDataSize = 0;  ///< bytes of data per record
};

/// The shape of a new database, for Database::InitNew. The fields are
/// named so that sizes cannot be swapped unseen, and 64 bits wide so that a
/// value the module's 32-bit fields cannot hold is refused, not wrapped:
/// `db.InitNew({.dataSize = 16, .initialSize = 64 << 10})`.
struct NewDatabase {
  /// Bytes of data per record.
  uint64_t dataSize = 0;
  /// The cluster area the database starts with, in bytes; it grows by
  /// doubling up to the object's maximum size. 64 KiB, as the C API and
  /// Python (the tool's `create` starts at 1 MiB).
  uint64_t initialSize = 64 * 1024;
  /// A 32-bit number kept in the header, free for the caller.
  uint64_t databaseId = 0;
  /// Bytes per record ID: 8, the only size the module supports.
  uint64_t idSize = 8;
};

/// One record as iteration yields it.
struct Record {
  uint64_t id = 0;            ///< the record ID
  std::vector<uint8_t> data;  ///< its data, the database's data size
};

class Database;

/// Walks a database in ascending ID order (range-for over a Database). Each
/// step is one short call under the database's lock, so the walk is not a
/// snapshot: records that others add or delete meanwhile may or may not be
/// seen. IDs come strictly ascending, so no record is seen twice. A failed
/// step (a lock time-out, say) ends the walk; Database::IterationStatus()
/// tells whether it ran to the end.
class RecordIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Record;
  using difference_type = std::ptrdiff_t;
  using pointer = const Record*;
  using reference = const Record&;

  RecordIterator() = default;
  const Record& operator*() const { return rec_; }
  const Record* operator->() const { return &rec_; }
  inline RecordIterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(const RecordIterator& o) const { return db_ == o.db_; }
  bool operator!=(const RecordIterator& o) const { return db_ != o.db_; }

 private:
  friend class Database;
  explicit RecordIterator(Database* db) : db_(db) {}
  inline void Step(uint64_t from);
  Database* db_ = nullptr;  // null at the end
  Record rec_;
};

/// One database object. Create, set properties, InitDone, then InitNew or
/// Load; the destructor closes it (which saves when FLAG_SAVE_ON_CLOSE asks
/// and this is the last object attached). Every method of a Database that
/// holds no object (never created, closed, moved from) answers
/// errNOT_INITIALIZED and does nothing else.
///
/// Threads: once its module is loaded and its trace settings made, a Host
/// may be shared: Databases are created from it on any thread. A Database
/// and its iterators belong to one thread at a time. For parallel
/// work give each thread its own Database: any number of them, in any
/// processes, can attach the same file's database, and the module's lock
/// serialises their calls.
class Database {
 public:
  Database() = default;
  ~Database() { (void)Close(); }
  Database(Database&& o) noexcept { *this = std::move(o); }
  Database& operator=(Database&& o) noexcept {
    if (this != &o) {
      (void)Close();
      obj_ = std::exchange(o.obj_, nullptr);
      dataSize_ = std::exchange(o.dataSize_, std::nullopt);
      hintOrdinal_ = o.hintOrdinal_;
      hintId_ = o.hintId_;
      hint_ = std::exchange(o.hint_, false);
      maxSizeGiven_ = std::exchange(o.maxSizeGiven_, false);
      iteration_ = std::move(o.iteration_);
      evictions_ = std::exchange(o.evictions_, 0);
    }
    return *this;
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  hOBJECT get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

  /// Creates the object; its properties may be set until InitDone.
  Status Create(Host& host) {
    if (Status s = Close(); !s) return s;
    if (!host) return Status(errNOT_INITIALIZED, "create: the host did not start");
    maxSizeGiven_ = false;
    return Result(dv_object_create(host.get(), IID_TAVO, &obj_), "create");
  }
  Status InitDone() {
    if (!obj_) return Closed("init");
    return Result(dv_object_init_done(obj_), "init");
  }
  /// Closes the object; a Database without one does nothing. When the
  /// module refuses the close (a method of this object is running on this
  /// thread: a cluster-full handler closing it), the object stays open and
  /// usable, and the destructor tries again.
  Status Close() {
    if (!obj_) return Status();
    // A close that saves keeps a size limit given to this object with the file.
    const bool keep = maxSizeGiven_ && (Flags() & FLAG_SAVE_ON_CLOSE);
    const std::string name = keep ? FileName() : std::string();
    const uint32_t cap = MaxSize();
    Status s = Result(dv_object_close(obj_), "close");
    if (s.ok()) {
      obj_ = nullptr;
      dataSize_.reset();
      hint_ = false;
      if (!name.empty() && ::access(name.c_str(), F_OK) == 0) KeepMaxSize(name, cap);
      maxSizeGiven_ = false;
    }
    return s;
  }

  /// The FLAG_* bits. Each setter refuses, with errDV_BAD_PARAMETER, a
  /// value that the module's 32-bit property cannot hold.
  Status SetFlags(uint64_t flags) { return SetU32(PROP_FLAGS, flags, "set flags"); }
  /// The largest cluster area in bytes the database may grow to; takes
  /// effect at the next creation or growth (a live database keeps the
  /// capacity its creator gave it). Without one, Load and InitNew take the
  /// limit kept with the file (ReadStoredMaxSize), else the module's
  /// default, 1 MiB. A limit given here is kept with the file by every
  /// Save (and the close that saves), so later users of the file find it.
  Status SetMaxSize(uint64_t bytes) {
    Status s = SetU32(PROP_MAX_SIZE, bytes, "set max size");
    if (s) maxSizeGiven_ = true;
    return s;
  }
  /// The record lifetime in days of the age purge (0: none).
  Status SetMaxAgeDays(uint64_t days) { return SetU32(PROP_MAX_AGE_DAYS, days, "set max age"); }
  /// Shared reads (PROP_SHARED_READS), set before InitNew or Load: a
  /// database this object creates is then read without the lock by every
  /// object that attaches to it, which follows the database's setting
  /// whatever it set itself. Lookups then scale with readers, and a
  /// record's access count (dwAccessCount, as the cluster-full message
  /// carries it) counts only the lookups that took the lock (the first of
  /// each day that found it, and fallbacks) besides the puts: a lower
  /// bound. Its day of last access stays exact. Off by default.
  Status SetSharedReads(bool on) { return SetU32(PROP_SHARED_READS, on ? 1 : 0, "set shared reads"); }
  /// The attached database's setting, else what was set; false without
  /// an object.
  bool SharedReads() const { return GetU32(PROP_SHARED_READS) != 0; }
  /// 0 without an object.
  uint32_t Flags() const { return GetU32(PROP_FLAGS); }
  uint32_t MaxSize() const { return GetU32(PROP_MAX_SIZE); }
  uint32_t MaxAgeDays() const { return GetU32(PROP_MAX_AGE_DAYS); }
  Status SetFileName(std::string_view path, PathMode mode = PathMode::kCanonical) {
    if (!obj_) return Closed("set file name");
    std::string name;
    if (Status s = Resolve(path, mode, &name); !s) return s;
    return Result(dv_property_set(obj_, PROP_FILE_NAME, name.c_str(),
                                  static_cast<uint32_t>(name.size() + 1), nullptr),
                  "set file name " + name);
  }
  /// Empty without an object.
  std::string FileName() const { return obj_ ? NameOf(obj_) : std::string(); }

  /// New empty database of the given shape, or the live one of this
  /// object's file name when it has the same shape. A size that does not
  /// fit 32 bits is refused with errDV_BAD_PARAMETER.
  Status InitNew(const NewDatabase& shape) {
    auto fn = Method<TavoInitNewFn>(TAVO_METHOD_INIT_NEW);
    if (!fn) return Closed("create database");
    const std::pair<const char*, uint64_t> fields[] = {{"dataSize", shape.dataSize},
                                                       {"initialSize", shape.initialSize},
                                                       {"databaseId", shape.databaseId},
                                                       {"idSize", shape.idSize}};
    for (const auto& [field, v] : fields)
      if (Status s = Fits32(v, std::string("create database: ") + field); !s) return s;
    Forget();
    TakeStoredMaxSize(FileName());
    const auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
    Status s = Result(fn(obj_, u32(shape.databaseId), u32(shape.idSize), u32(shape.dataSize),
                         u32(shape.initialSize)),
                      "create database", true);
    if (s) dataSize_ = u32(shape.dataSize);
    return s;
  }
  /// The former form: three sizes in a row are easily swapped unseen.
  [[deprecated("use InitNew(tavo::NewDatabase{.dataSize = ..., .initialSize = ...})")]] Status
  InitNew(uint32_t databaseId, uint32_t dataSize, uint32_t requestedSize, uint32_t idSize = 8) {
    return InitNew(NewDatabase{dataSize, requestedSize, databaseId, idSize});
  }
  /// Joins the live database of the file name, or loads the file (with
  /// the size limit kept with it when none was set, see SetMaxSize).
  Status Load(std::string_view path, PathMode mode = PathMode::kCanonical) {
    auto fn = Method<TavoLoadFn>(TAVO_METHOD_LOAD);
    if (!fn) return Closed("load");
    std::string name;
    if (Status s = Resolve(path, mode, &name); !s) return s;
    Forget();
    TakeStoredMaxSize(name);
    return Result(fn(obj_, name.c_str()), "load " + name, true);
  }
  /// Writes the database to the file; the file is replaced only by a
  /// complete new one, which keeps the size limit given to this object
  /// (SetMaxSize), or else the one the file kept.
  Status Save(std::string_view path, PathMode mode = PathMode::kCanonical) {
    auto fn = Method<TavoSaveFn>(TAVO_METHOD_SAVE);
    if (!fn) return Closed("save");
    std::string name;
    if (Status s = Resolve(path, mode, &name); !s) return s;
    Status s = Result(fn(obj_, name.c_str()), "save " + name, true);
    if (s && maxSizeGiven_) KeepMaxSize(name, MaxSize());
    return s;
  }

  /// The record data buffers must be exactly the database's data size; an
  /// empty span for Get, Enum and Next means "don't copy the data".
  Status Get(uint64_t id, std::span<uint8_t> data) {
    auto fn = Method<TavoGetRecordFn>(TAVO_METHOD_GET_RECORD);
    if (!fn) return Closed("get");
    if (Status s = CheckSize(data.size(), true, "get"); !s) return s;
    return RecordResult(fn(obj_, &id, DataOrNull(data)), "get", id);
  }
  /// Adds or overwrites; Status::updated() tells an overwrite. When the
  /// ID's cluster is full and the database cannot grow (its maximum size),
  /// the put still succeeds but first evicts up to 10 records of that
  /// cluster (see RecordsEvictedFrom for which): the result is then
  /// warnRECORDS_EVICTED and Status::evicted() the number of records lost.
  Status Put(uint64_t id, std::span<const uint8_t> data) {
    auto fn = Method<TavoUpdateRecordFn>(TAVO_METHOD_UPDATE_RECORD);
    if (!fn) return Closed("put");
    if (Status s = CheckSize(data.size(), false, "put"); !s) return s;
    static const uint8_t kNone = 0;  // a zero-size payload still needs an address
    detail::PendingPut pending;
    pending.obj = obj_;
    pending.recordSize = 8 + *dataSize_ + TAVO_RECORD_TRAILER;
    pending.outer = detail::t_pendingPut;
    // A put from a receiver may evict from a cluster its outer put has
    // announced already, with no message of its own: it counts from the
    // start. (Only nested puts pay the two reads.)
    if (pending.outer) pending.counted = detail::ReadDiscarded(obj_, &pending.discardedBefore);
    detail::t_pendingPut = &pending;
    const tERROR e = fn(obj_, &id, data.empty() ? &kNone : data.data());
    detail::t_pendingPut = pending.outer;
    uint32_t lost = pending.evicted;
    uint32_t after = 0;
    const bool exact = pending.counted && detail::ReadDiscarded(obj_, &after);
    if (exact) {
      const uint32_t window = after - pending.discardedBefore;
      lost = window - pending.nestedDiscarded;
      // An outer put of this object that was counting already saw all of it.
      for (detail::PendingPut* p = pending.outer; p; p = p->outer)
        if (p->obj == obj_ && p->counted) {
          p->nestedDiscarded += window;
          break;
        }
    }
    // An overwrite discards nothing of its own (a receiver may have stored
    // the ID itself); a failure after a discard still lost those records.
    if (e < 0 || e == warnRECORD_UPDATED || lost == 0) {
      if (exact) evictions_ += lost;
      return RecordResult(e, "put", id);
    }
    evictions_ += lost;
    return Status::Evicted(lost);
  }
  /// Records evicted by this Database's puts since it was made.
  uint64_t Evictions() const { return evictions_; }
  Status Delete(uint64_t id) {
    auto fn = Method<TavoDeleteRecordFn>(TAVO_METHOD_DELETE_RECORD);
    if (!fn) return Closed("delete");
    Status s = RecordResult(fn(obj_, &id), "delete", id);
    if (s) MadeRoom(id, id);
    return s;
  }
  /// The record at 'ordinal' in ascending ID order; errNOT_FOUND past the end.
  Status Enum(uint32_t ordinal, uint64_t* id, std::span<uint8_t> data = {}) {
    auto fn = Method<TavoEnumRecordsFn>(TAVO_METHOD_ENUM_RECORDS);
    if (!fn) return Closed("enumerate");
    if (Status s = CheckSize(data.size(), true, "enumerate"); !s) return s;
    return Result(fn(obj_, ordinal, id, DataOrNull(data)), "enumerate");
  }
  /// The first record whose ID is 'from' or above; errNOT_FOUND when none.
  /// A walk that asks for the last ID + 1 each time costs two calls of the
  /// module per record; any other start finds its place by bisection.
  Status Next(uint64_t from, uint64_t* id, std::span<uint8_t> data = {}) {
    if (!obj_) return Closed("enumerate");
    if (Status s = CheckSize(data.size(), true, "enumerate"); !s) return s;
    uint64_t at = 0;
    if (hint_ && hintId_ != UINT64_MAX && from == hintId_ + 1) {
      // Nothing moved below the last record seen: the next one follows it.
      Status s = Enum(hintOrdinal_, &at);
      if (s.ok() && at == hintId_) {
        Status n = Enum(hintOrdinal_ + 1, id, data);
        if (n.ok()) {
          ++hintOrdinal_;
          hintId_ = *id;
        } else if (!n.notFound()) {
          hint_ = false;
        }
        return n;
      }
      if (!s.ok() && !s.notFound()) return s;
    }
    hint_ = false;
    // The first ordinal whose ID is >= from: grow a bound, then bisect.
    uint32_t lo = 0, hi = 1;  // every ordinal below lo holds an ID < from
    for (;;) {
      Status s = Enum(hi - 1, &at);
      if (s.notFound() || (s.ok() && at >= from)) break;
      if (!s) return s;
      lo = hi;
      if (hi > UINT32_MAX / 2) return Status(errNOT_FOUND, "enumerate: no record from here on");
      hi *= 2;
    }
    while (lo < hi - 1) {  // the answer lies in [lo, hi - 1]
      uint32_t mid = lo + (hi - 1 - lo) / 2;
      Status s = Enum(mid, &at);
      if (s.ok() && at < from) {
        lo = mid + 1;
      } else if (s.ok() || s.notFound()) {
        hi = mid + 1;
      } else {
        return s;
      }
    }
    Status s = Enum(lo, id, data);
    if (s.ok() && *id < from) s = Enum(++lo, id, data);  // shifted by a change meanwhile
    if (s.ok()) {
      hint_ = true;
      hintOrdinal_ = lo;
      hintId_ = *id;
    }
    return s;
  }
  /// The number of records, found by bisection over ordinals (a count of
  /// one moment only while others change the database).
  Status Count(uint64_t* out) {
    if (!obj_) return Closed("count");
    uint64_t at = 0;
    auto present = [&](uint32_t ordinal, bool* yes) {
      Status s = Enum(ordinal, &at);
      *yes = s.ok();
      return s.ok() || s.notFound() ? Status() : s;
    };
    bool yes = false;
    if (Status s = present(0, &yes); !s) return s;
    if (!yes) {
      *out = 0;
      return Status();
    }
    uint64_t lo = 1, hi = 2;  // ordinal lo - 1 exists; find the first missing one
    for (;;) {
      if (Status s = present(static_cast<uint32_t>(hi - 1), &yes); !s) return s;
      if (!yes || hi > UINT32_MAX) break;
      lo = hi;
      hi *= 2;
    }
    while (lo < hi - 1) {  // ordinal lo - 1 exists, hi - 1 does not
      uint64_t mid = lo + (hi - lo) / 2;
      if (Status s = present(static_cast<uint32_t>(mid - 1), &yes); !s) return s;
      (yes ? lo : hi) = mid;
    }
    *out = lo;
    return Status();
  }
  /// Every record in ascending ID order (see RecordIterator).
  RecordIterator begin() {
    RecordIterator it(this);
    iteration_ = Status();
    it.Step(0);
    return it;
  }
  RecordIterator end() { return RecordIterator(); }
  /// How the last walk ended: ok when it reached the end, else the failure
  /// that stopped it.
  const Status& IterationStatus() const { return iteration_; }

  Status Info(DbInfo* out) {
    auto fn = Method<TavoGetDBInfoFn>(TAVO_METHOD_GET_DB_INFO);
    if (!fn) return Closed("info");
    DbInfo info;
    Status s = Result(fn(obj_, &info.databaseId, &info.recordIdSize, &info.recordDataSize), "info");
    if (s) {
      dataSize_ = info.recordDataSize;
      if (out) *out = info;
    }
    return s;
  }
  Status Clear() {
    auto fn = Method<TavoClearDatabaseFn>(TAVO_METHOD_CLEAR_DATABASE);
    if (!fn) return Closed("clear");
    Status s = Result(fn(obj_), "clear");
    if (s) MadeRoom(0, UINT64_MAX);
    return s;
  }

  /// The attached database's data size, asked of the module once per attach.
  std::optional<uint32_t> DataSize() {
    if (!dataSize_ && !Info(nullptr)) return std::nullopt;
    return dataSize_;
  }

 private:
  friend class RecordIterator;

  template <class Fn>
  Fn Method(uint32_t n) const {
    return obj_ ? reinterpret_cast<Fn>(dv_object_method(obj_, n)) : nullptr;
  }
  // A failure's reason. InitNew, Load and Save leave the module's own
  // message ("cannot load /d/x.tavo: No such file or directory") on every
  // failure; for the other calls it is the operation and the result.
  Status Result(tERROR e, const std::string& what, bool moduleSays = false) const {
    if (e >= 0) return Status(e);
    if (moduleSays && obj_ && dv_object_last_result(obj_) == e) {
      const char* text = dv_object_last_error(obj_);
      if (text && *text) return Status(e, std::string(text) + " (" + dv_error_name(e) + ")");
    }
    return Status(e, what + ": " + Reason(e));
  }
  Status RecordResult(tERROR e, const char* what, uint64_t id) const {
    if (e >= 0) return Status(e);
    char text[64];
    std::snprintf(text, sizeof text, "%s 0x%016llX", what, static_cast<unsigned long long>(id));
    return Result(e, std::string(text));
  }
  static std::string Reason(tERROR e) {
    switch (e) {
      case errNOT_FOUND:
        return "no such record (errNOT_FOUND)";
      case errNOT_INITIALIZED:
        return "the database is not open (errNOT_INITIALIZED)";
      case errBAD_SIGNATURE:
        return "not a Tavo database file (errBAD_SIGNATURE)";
      case errVERSION_UNSUPPORTED:
        return "unsupported file version (errVERSION_UNSUPPORTED)";
      case errOBJECT_ALREADY_EXISTS:
        return "a live database of this name has another shape (errOBJECT_ALREADY_EXISTS)";
      case errDV_TIMEOUT:
        return "the database lock timed out (errDV_TIMEOUT)";
      case errSIZE_LIMIT:
        return "the database cannot grow further (errSIZE_LIMIT)";
      default:
        return dv_error_name(e);
    }
  }
  static Status Closed(const char* what) {
    return Status(errNOT_INITIALIZED,
                  std::string(what) + ": the database is not open (errNOT_INITIALIZED)");
  }
  // A new attach: its shape and order are not those seen before.
  void Forget() {
    dataSize_.reset();
    hint_ = false;
  }
  static Status Fits32(uint64_t v, const std::string& what) {
    if (v <= UINT32_MAX) return Status();
    return Status(errDV_BAD_PARAMETER, what + ": " + std::to_string(v) +
                                           " does not fit the module's 32-bit field (at most " +
                                           std::to_string(UINT32_MAX) + ") (errDV_BAD_PARAMETER)");
  }
  Status SetU32(uint32_t prop, uint64_t v, const char* what) {
    if (!obj_) return Closed(what);
    if (Status s = Fits32(v, what); !s) return s;
    uint32_t v32 = static_cast<uint32_t>(v);
    return Result(dv_property_set(obj_, prop, &v32, 4, nullptr), what);
  }
  // The limit kept with the file, for a region this object is about to
  // make, when the caller gave none.
  void TakeStoredMaxSize(const std::string& path) {
    if (maxSizeGiven_ || path.empty()) return;
    const StoredMaxSize kept = ReadStoredMaxSize(path.c_str());
    if (kept.stored()) (void)SetU32(PROP_MAX_SIZE, kept.bytes, "set max size");
  }
  // Keeps a limit given to this object with the file it saved, unless the
  // file says as much already (it keeps that limit, or none and the limit
  // is the module's default, which its next user takes anyway).
  static void KeepMaxSize(const std::string& path, uint32_t cap) {
    constexpr uint32_t kModuleDefault = 0x100000;
    const StoredMaxSize kept = ReadStoredMaxSize(path.c_str());
    if (kept.stored() ? kept.bytes == cap
                      : kept.state == StoredMaxSize::kAbsent && cap == kModuleDefault)
      return;
    // Not keeping it (a file system without extended attributes) costs the
    // next user only the default limit: the save itself stands.
    (void)WriteStoredMaxSize(path.c_str(), cap);
  }
  // A cluster-full receiver on this thread deleted records of IDs
  // [low, high] of the region a put of it announced: the module re-reads
  // the cluster and evicts nothing when it is no longer full.
  void MadeRoom(uint64_t low, uint64_t high) const {
    for (detail::PendingPut* p = detail::t_pendingPut; p; p = p->outer) {
      if (p->lastAnnounced == 0 || high < p->lowId || low > p->highId) continue;
      if (p->obj != obj_) {
        const std::string mine = FileName();
        if (mine.empty() || mine != NameOf(p->obj)) continue;
      }
      p->evicted -= p->lastAnnounced;
      p->lastAnnounced = 0;
    }
  }
  static std::string NameOf(hOBJECT obj) {
    char buf[521] = {};
    uint32_t size = 0;
    (void)dv_property_get(obj, PROP_FILE_NAME, buf, sizeof buf - 1, &size);
    return buf;
  }
  uint32_t GetU32(uint32_t prop) const {
    uint32_t v = 0;
    if (obj_) (void)dv_property_get(obj_, prop, &v, 4, nullptr);
    return v;
  }
  static Status Resolve(std::string_view path, PathMode mode, std::string* out) {
    *out = mode == PathMode::kCanonical ? CanonicalPath(path) : std::string(path);
    if (!out->empty()) return Status();
    return Status(errFAILURE, "cannot resolve '" + std::string(path) +
                                  "': " + std::strerror(errno ? errno : ENOENT) + " (errFAILURE)");
  }
  template <class T>
  static T* DataOrNull(std::span<T> s) {
    return s.empty() ? nullptr : s.data();
  }
  // A wrong-sized buffer would make the module read or write past it.
  Status CheckSize(size_t given, bool emptyAllowed, const char* what) {
    if (given == 0 && emptyAllowed) return Status();
    std::optional<uint32_t> want = DataSize();
    if (!want)
      return Status(errNOT_INITIALIZED, std::string(what) + ": " + Reason(errNOT_INITIALIZED));
    if (given == *want) return Status();
    return Status(errDV_BAD_PARAMETER, std::string(what) + ": a buffer of " +
                                           std::to_string(given) + " bytes for records of " +
                                           std::to_string(*want) +
                                           " data bytes (errDV_BAD_PARAMETER)");
  }

  hOBJECT obj_ = nullptr;
  std::optional<uint32_t> dataSize_;
  // The last record Next found and its ordinal, to step on from there.
  bool hint_ = false;
  bool maxSizeGiven_ = false;  // SetMaxSize was called: the file is to keep it
  uint32_t hintOrdinal_ = 0;
  uint64_t hintId_ = 0;
  Status iteration_;
  uint64_t evictions_ = 0;
};

inline void RecordIterator::Step(uint64_t from) {
  std::optional<uint32_t> size = db_->DataSize();
  if (!size) {
    db_->iteration_ =
        Status(errNOT_INITIALIZED, "enumerate: " + Database::Reason(errNOT_INITIALIZED));
    db_ = nullptr;
    return;
  }
  rec_.data.resize(*size);
  Status s = db_->Next(from, &rec_.id, rec_.data);
  if (!s) {
    if (!s.notFound()) db_->iteration_ = std::move(s);
    db_ = nullptr;
  }
}

inline RecordIterator& RecordIterator::operator++() {
  if (!db_) return *this;
  if (rec_.id == UINT64_MAX) {
    db_ = nullptr;
    return *this;
  }
  Step(rec_.id + 1);
  return *this;
}

}  // namespace tavo
