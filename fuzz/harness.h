// What every fuzz target shares: a host with the module linked in, a fixed
// clock, trace lines that are findings (a fault the guard caught means an
// access outside the view), and a database object called by method name.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

#include "tavo/module/entry.h"

namespace fuzzing {

constexpr int64_t kDayNs = 86400000000000LL;

struct Host {
  // Trace levels up to 'maxLevel' reach 'onTrace' (null: none).
  explicit Host(uint16_t maxLevel = 300) {
    Isolate();
    host = dv_host_create();
    dv_host_set_trace_sink(host, &Host::Sink, this);
    dv_host_set_default_trace_levels(host, 1, maxLevel);
    dv_host_set_clock(host, &Host::Clock, nullptr);
    if (dv_host_load_entry(host, PluginEntry, &PluginMetadata, sizeof PluginMetadata) < 0) abort();
    dv_object_set_trace_levels(dv_host_root(host), 1, maxLevel);
    scratch = Base() + "/tmp/db";
  }

  // A directory of this process's own for temporary files, regions and
  // locks, so no sweep reads anybody else's and nothing is left behind.
  static std::string& Base() {
    static std::string base;
    return base;
  }
  static void Isolate() {
    if (!Base().empty()) return;
    // On tmpfs when there is one: every save syncs its file.
    const char* tmp = getenv("TMPDIR");
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string templ = dir + "/tavo-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    Base() = templ;
    std::filesystem::create_directory(templ + "/tmp");
    std::filesystem::create_directory(templ + "/run");
    std::filesystem::permissions(templ + "/run", std::filesystem::perms::owner_all);
    setenv("TMPDIR", (templ + "/tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (templ + "/run").c_str(), 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Base(), ec);
    });
  }

  static tERROR Clock(void*, int64_t* out) {
    *out = 20000 * kDayNs + kDayNs / 2;
    return 0;
  }
  static void Sink(void* ctx, hOBJECT, uint32_t level, const char* line) {
    auto* h = static_cast<Host*>(ctx);
    // The module reads and writes only inside its view: a caught fault is
    // an access outside it that happened to land on no mapping.
    if (h->faultIsFinding && std::strstr(line, "exception handled")) {
      std::fprintf(stderr, "finding: %s\n", line);
      abort();
    }
    if (h->onTrace) h->onTrace(level, line);
  }

  DvHost* host = nullptr;
  std::string scratch;  // a file name of this process's own
  bool faultIsFinding = true;
  std::function<void(uint32_t, const char*)> onTrace;
};

class Db {
 public:
  Db(Host& h, const std::string& fileName = "", uint32_t maxSize = 0) {
    if (dv_object_create(h.host, IID_TAVO, &obj) < 0) abort();
    if (maxSize) dv_property_set(obj, PROP_MAX_SIZE, &maxSize, 4, nullptr);
    if (!fileName.empty())
      dv_property_set(obj, PROP_FILE_NAME, fileName.c_str(),
                      static_cast<uint32_t>(fileName.size() + 1), nullptr);
    if (dv_object_init_done(obj) < 0) abort();
  }
  ~Db() { dv_object_close(obj); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  template <class Fn>
  Fn M(uint32_t n) const {
    return reinterpret_cast<Fn>(dv_object_method(obj, n));
  }
  tERROR InitNew(uint32_t dataSize, uint32_t requested) {
    return M<TavoInitNewFn>(TAVO_METHOD_INIT_NEW)(obj, 7, 8, dataSize, requested);
  }
  tERROR Get(uint64_t id, void* data) {
    return M<TavoGetRecordFn>(TAVO_METHOD_GET_RECORD)(obj, &id, data);
  }
  tERROR Put(uint64_t id, const void* data) {
    return M<TavoUpdateRecordFn>(TAVO_METHOD_UPDATE_RECORD)(obj, &id, data);
  }
  tERROR Del(uint64_t id) { return M<TavoDeleteRecordFn>(TAVO_METHOD_DELETE_RECORD)(obj, &id); }
  tERROR Enum(uint32_t n, uint64_t* id, void* data) {
    return M<TavoEnumRecordsFn>(TAVO_METHOD_ENUM_RECORDS)(obj, n, id, data);
  }
  tERROR Info(uint32_t* dbId, uint32_t* idSize, uint32_t* dataSize) {
    return M<TavoGetDBInfoFn>(TAVO_METHOD_GET_DB_INFO)(obj, dbId, idSize, dataSize);
  }
  tERROR Clear() { return M<TavoClearDatabaseFn>(TAVO_METHOD_CLEAR_DATABASE)(obj); }
  tERROR Save(const std::string& f) { return M<TavoSaveFn>(TAVO_METHOD_SAVE)(obj, f.c_str()); }
  tERROR Load(const std::string& f) { return M<TavoLoadFn>(TAVO_METHOD_LOAD)(obj, f.c_str()); }
  tERROR SetFlags(uint32_t flags) { return dv_property_set(obj, PROP_FLAGS, &flags, 4, nullptr); }

  hOBJECT obj = nullptr;
};

// A finding: print and stop, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, unsigned long long a = 0,
                              unsigned long long b = 0) {
  std::fprintf(stderr, "finding: %s (%llx, %llx)\n", what, a, b);
  abort();
}

}  // namespace fuzzing
