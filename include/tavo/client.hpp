// A small RAII C++ client over the Dovral host and the Tavo module: the host
// with the module loaded, database objects, their properties and methods.
// Every call of Database is one call of the module; results are Status
// values, never exceptions, since not-found and full are ordinary outcomes.
#pragma once

#include <dovral/dovral.h>
#include <tavo/tavo.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Where an installed module lies, relative to the install prefix; the build
// passes its own value so a relocated installation still finds the module.
#ifndef TAVO_MODULE_SUBDIR
#define TAVO_MODULE_SUBDIR "lib/dovral/modules"
#endif

namespace tavo {

// The result of a host or module call: the tERROR and its name.
class Status {
 public:
  constexpr Status() = default;
  constexpr explicit Status(tERROR code) : code_(code) {}
  constexpr tERROR code() const { return code_; }
  constexpr bool ok() const { return code_ >= 0; }
  constexpr explicit operator bool() const { return ok(); }
  constexpr bool notFound() const { return code_ == errNOT_FOUND; }
  // "errNOT_FOUND", "warnRECORD_UPDATED", ...
  const char* name() const { return dv_error_name(code_); }

 private:
  tERROR code_ = 0;
};

// Whether a helper that takes a database file name canonicalises it first.
enum class PathMode { kCanonical, kAsGiven };

// The real path of the name's directory (links resolved) joined with its
// last name, so one file named two ways yields one text, and so one live
// database. The last name itself is kept as given (it may not exist yet).
// Empty on failure, with errno set.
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

// A cluster-full message: the full cluster's records, in ID order, just
// before the oldest of them are evicted.
using ClusterFullHandler = std::function<void(hOBJECT obj, std::span<const uint8_t> records)>;

// A message subscription; unsubscribes when destroyed.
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

// The host with the Tavo module loaded. Outlives every Database made from it.
class Host {
 public:
  using TraceSink = std::function<void(uint32_t level, std::string_view line)>;

  Host() : host_(dv_host_create()) {}
  ~Host() {
    if (host_) dv_host_destroy(host_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  DvHost* get() const { return host_; }
  explicit operator bool() const { return host_ != nullptr; }

  // The module file to load: 'explicitPath', else $TAVO_MODULE, else the
  // module of the build tree the program runs from (bin/ beside lib/), else
  // the module of the installation the program runs from, else the bare
  // name, which the host looks up in its installed module directory.
  static std::string FindModule(std::string_view explicitPath = {}) {
    if (!explicitPath.empty()) return std::string(explicitPath);
    if (const char* env = std::getenv("TAVO_MODULE"); env && *env) return env;
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      dir.resize(dir.rfind('/') + 1);
      std::string sub = TAVO_MODULE_SUBDIR;
      for (const std::string& c :
           {dir + "../lib/libtavo.so",
            sub.front() == '/' ? sub + "/libtavo.so" : dir + "../" + sub + "/libtavo.so"}) {
        struct stat st;
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
      }
    }
    return "tavo";
  }

  // Loads the module found by FindModule(explicitPath).
  Status LoadModule(std::string_view explicitPath = {}) {
    if (!host_) return Status(errDV_NO_MEMORY);
    modulePath_ = FindModule(explicitPath);
    return Status(dv_host_load_module(host_, modulePath_.c_str()));
  }
  const std::string& modulePath() const { return modulePath_; }
  // The host's text on the last failed load (empty when none).
  std::string lastError() const { return host_ ? dv_host_last_error(host_) : "no host"; }

  // Trace lines whose level lies in [minLevel, maxLevel] reach the sink
  // (stderr when none is set). Applies to the root and to objects created
  // afterwards; set it before LoadModule to see the module's load traces.
  void SetTraceLevels(uint16_t minLevel, uint16_t maxLevel) {
    dv_host_set_default_trace_levels(host_, minLevel, maxLevel);
    dv_object_set_trace_levels(dv_host_root(host_), minLevel, maxLevel);
  }
  void SetTraceSink(TraceSink sink) {
    sink_ = std::move(sink);
    dv_host_set_trace_sink(host_, sink_ ? &Host::DeliverTrace : nullptr, this);
  }

  // Calls 'fn' for every cluster-full message of this host's objects, on
  // the thread that runs the method that evicts.
  Subscription OnClusterFull(ClusterFullHandler fn) { return Subscription(host_, std::move(fn)); }

 private:
  static void DeliverTrace(void* ctx, hOBJECT, uint32_t level, const char* line) {
    auto* self = static_cast<Host*>(ctx);
    if (self->sink_) self->sink_(level, line ? line : "");
  }
  DvHost* host_;
  std::string modulePath_;
  TraceSink sink_;
};

// The shape a database was created with.
struct DbInfo {
  uint32_t databaseId = 0;
  uint32_t recordIdSize = 0;
  uint32_t recordDataSize = 0;
};

// One database object. Create, set properties, InitDone, then InitNew or
// Load; the destructor closes it (which saves when FLAG_SAVE_ON_CLOSE asks
// and this is the last object attached).
class Database {
 public:
  Database() = default;
  ~Database() { Close(); }
  Database(Database&& o) noexcept
      : obj_(std::exchange(o.obj_, nullptr)), dataSize_(std::exchange(o.dataSize_, std::nullopt)) {}
  Database& operator=(Database&& o) noexcept {
    if (this != &o) {
      Close();
      obj_ = std::exchange(o.obj_, nullptr);
      dataSize_ = std::exchange(o.dataSize_, std::nullopt);
    }
    return *this;
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  hOBJECT get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

  // Creates the object; its properties may be set until InitDone.
  Status Create(Host& host) {
    Close();
    return Status(dv_object_create(host.get(), IID_TAVO, &obj_));
  }
  Status InitDone() { return Status(dv_object_init_done(obj_)); }
  // Closes the object; a Database without one does nothing. A refused close
  // (asked from inside a running method's receiver) keeps the object.
  Status Close() {
    if (!obj_) return Status();
    Status s(dv_object_close(obj_));
    if (!s) return s;
    obj_ = nullptr;
    dataSize_.reset();
    return s;
  }

  Status SetFlags(uint32_t flags) { return SetU32(PROP_FLAGS, flags); }
  Status SetMaxSize(uint32_t bytes) { return SetU32(PROP_MAX_SIZE, bytes); }
  Status SetMaxAgeDays(uint32_t days) { return SetU32(PROP_MAX_AGE_DAYS, days); }
  uint32_t Flags() const { return GetU32(PROP_FLAGS); }
  uint32_t MaxSize() const { return GetU32(PROP_MAX_SIZE); }
  uint32_t MaxAgeDays() const { return GetU32(PROP_MAX_AGE_DAYS); }
  Status SetFileName(std::string_view path, PathMode mode = PathMode::kCanonical) {
    std::string name;
    if (!Resolve(path, mode, &name)) return Status(errFAILURE);
    return Status(dv_property_set(obj_, PROP_FILE_NAME, name.c_str(),
                                  static_cast<uint32_t>(name.size() + 1), nullptr));
  }
  std::string FileName() const {
    char buf[521] = {};
    uint32_t size = 0;
    dv_property_get(obj_, PROP_FILE_NAME, buf, sizeof buf - 1, &size);
    return buf;
  }

  // New empty database, or the live one of this object's file name when it
  // has the same shape. IDs are 8 bytes, the only size the module supports.
  Status InitNew(uint32_t databaseId, uint32_t dataSize, uint32_t requestedSize,
                 uint32_t idSize = 8) {
    Status s(Method<TavoInitNewFn>(TAVO_METHOD_INIT_NEW)(obj_, databaseId, idSize, dataSize,
                                                         requestedSize));
    if (s)
      dataSize_ = dataSize;
    else
      dataSize_.reset();
    return s;
  }
  // Joins the live database of the file name, or loads the file.
  Status Load(std::string_view path, PathMode mode = PathMode::kCanonical) {
    std::string name;
    if (!Resolve(path, mode, &name)) return Status(errFAILURE);
    dataSize_.reset();
    return Status(Method<TavoLoadFn>(TAVO_METHOD_LOAD)(obj_, name.c_str()));
  }
  Status Save(std::string_view path, PathMode mode = PathMode::kCanonical) {
    std::string name;
    if (!Resolve(path, mode, &name)) return Status(errFAILURE);
    return Status(Method<TavoSaveFn>(TAVO_METHOD_SAVE)(obj_, name.c_str()));
  }

  // The record data buffers must be exactly the database's data size; an
  // empty span for Get and Enum means "don't copy the data".
  Status Get(uint64_t id, std::span<uint8_t> data) {
    if (Status s = CheckSize(data.size(), true); !s) return s;
    return Status(Method<TavoGetRecordFn>(TAVO_METHOD_GET_RECORD)(obj_, &id, DataOrNull(data)));
  }
  // Adds or overwrites; warnRECORD_UPDATED tells an overwrite.
  Status Put(uint64_t id, std::span<const uint8_t> data) {
    if (Status s = CheckSize(data.size(), false); !s) return s;
    static const uint8_t kNone = 0;  // a zero-size payload still needs an address
    return Status(Method<TavoUpdateRecordFn>(TAVO_METHOD_UPDATE_RECORD)(
        obj_, &id, data.empty() ? &kNone : data.data()));
  }
  Status Delete(uint64_t id) {
    return Status(Method<TavoDeleteRecordFn>(TAVO_METHOD_DELETE_RECORD)(obj_, &id));
  }
  // The record at 'ordinal' in ascending ID order; errNOT_FOUND past the end.
  Status Enum(uint32_t ordinal, uint64_t* id, std::span<uint8_t> data = {}) {
    if (Status s = CheckSize(data.size(), true); !s) return s;
    return Status(
        Method<TavoEnumRecordsFn>(TAVO_METHOD_ENUM_RECORDS)(obj_, ordinal, id, DataOrNull(data)));
  }
  Status Info(DbInfo* out) {
    DbInfo info;
    Status s(Method<TavoGetDBInfoFn>(TAVO_METHOD_GET_DB_INFO)(
        obj_, &info.databaseId, &info.recordIdSize, &info.recordDataSize));
    if (s) {
      dataSize_ = info.recordDataSize;
      if (out) *out = info;
    }
    return s;
  }
  Status Clear() { return Status(Method<TavoClearDatabaseFn>(TAVO_METHOD_CLEAR_DATABASE)(obj_)); }

  // The attached database's data size, asked of the module once per attach.
  std::optional<uint32_t> DataSize() {
    if (!dataSize_ && !Info(nullptr)) return std::nullopt;
    return dataSize_;
  }

 private:
  template <class Fn>
  Fn Method(uint32_t n) const {
    return reinterpret_cast<Fn>(dv_object_method(obj_, n));
  }
  Status SetU32(uint32_t prop, uint32_t v) {
    return Status(dv_property_set(obj_, prop, &v, 4, nullptr));
  }
  uint32_t GetU32(uint32_t prop) const {
    uint32_t v = 0;
    dv_property_get(obj_, prop, &v, 4, nullptr);
    return v;
  }
  static bool Resolve(std::string_view path, PathMode mode, std::string* out) {
    *out = mode == PathMode::kCanonical ? CanonicalPath(path) : std::string(path);
    return !out->empty();
  }
  template <class T>
  static T* DataOrNull(std::span<T> s) {
    return s.empty() ? nullptr : s.data();
  }
  // A wrong-sized buffer would make the module read or write past it.
  Status CheckSize(size_t given, bool emptyAllowed) {
    if (given == 0 && emptyAllowed) return Status();
    std::optional<uint32_t> want = DataSize();
    if (!want) return Status(errNOT_INITIALIZED);
    return given == *want ? Status() : Status(errDV_BAD_PARAMETER);
  }

  hOBJECT obj_ = nullptr;
  std::optional<uint32_t> dataSize_;
};

}  // namespace tavo
