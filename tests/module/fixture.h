// A host with the module linked in (so tests reach the platform seam and
// the object block), objects with their methods, and a settable clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "support/test_support.h"
#include "tavo/core/host_calls.h"
#include "tavo/core/object.h"
#include "tavo/module/entry.h"
#include "tavo/storage/journal.h"
#include "tavo/storage/layout.h"

namespace modtest {

constexpr int64_t kDayNs = 86400000000000LL;

// The host clock, in whole days since 1970, that every test host uses.
inline std::atomic<int64_t> g_day{20000};
inline std::atomic<int> g_clockCalls{0};
inline std::atomic<bool> g_clockFails{false};

inline tERROR TestClock(void*, int64_t* out) {
  g_clockCalls++;
  if (g_clockFails) return errFAILURE;
  *out = g_day * kDayNs + kDayNs / 2;
  return 0;
}

class Db {
 public:
  Db() = default;
  explicit Db(hOBJECT o) : obj(o) {}
  Db(Db&& other) noexcept : obj(other.obj) { other.obj = nullptr; }
  Db& operator=(Db&& other) noexcept {
    std::swap(obj, other.obj);
    return *this;
  }
  ~Db() { Close(); }
  void Close() {
    if (obj) dv_object_close(obj);
    obj = nullptr;
  }

  template <class Fn>
  Fn M(uint32_t n) const {
    return reinterpret_cast<Fn>(dv_object_method(obj, n));
  }
  tERROR InitNew(uint32_t dataSize, uint32_t requested = 0x100000, uint32_t dbId = 7,
                 uint32_t idSize = 8) {
    return M<TavoInitNewFn>(TAVO_METHOD_INIT_NEW)(obj, dbId, idSize, dataSize, requested);
  }
  tERROR Load(const std::string& name) {
    return M<TavoLoadFn>(TAVO_METHOD_LOAD)(obj, name.c_str());
  }
  tERROR Save(const std::string& name) {
    return M<TavoSaveFn>(TAVO_METHOD_SAVE)(obj, name.c_str());
  }
  tERROR Get(uint64_t id, void* data) {
    return M<TavoGetRecordFn>(TAVO_METHOD_GET_RECORD)(obj, &id, data);
  }
  tERROR Put(uint64_t id, const void* data) {
    return M<TavoUpdateRecordFn>(TAVO_METHOD_UPDATE_RECORD)(obj, &id, data);
  }
  // Payload filled with a pattern derived from the ID and a salt.
  tERROR PutPattern(uint64_t id, uint32_t salt = 0) {
    std::vector<uint8_t> v = Pattern(id, salt);
    return Put(id, v.data());
  }
  std::vector<uint8_t> Pattern(uint64_t id, uint32_t salt = 0) const {
    std::vector<uint8_t> v(DataSize());
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<uint8_t>((id >> (8 * (i % 8))) + i + salt);
    return v;
  }
  tERROR Del(uint64_t id) { return M<TavoDeleteRecordFn>(TAVO_METHOD_DELETE_RECORD)(obj, &id); }
  tERROR Info(uint32_t* dbId, uint32_t* idSize, uint32_t* dataSize) {
    return M<TavoGetDBInfoFn>(TAVO_METHOD_GET_DB_INFO)(obj, dbId, idSize, dataSize);
  }
  tERROR Clear() { return M<TavoClearDatabaseFn>(TAVO_METHOD_CLEAR_DATABASE)(obj); }
  tERROR Enum(uint32_t ordinal, uint64_t* id, void* data) {
    return M<TavoEnumRecordsFn>(TAVO_METHOD_ENUM_RECORDS)(obj, ordinal, id, data);
  }
  // Every ID in enumeration order.
  std::vector<uint64_t> Ids() {
    std::vector<uint64_t> ids;
    uint64_t id = 0;
    for (uint32_t i = 0; Enum(i, &id, nullptr) >= 0; ++i) ids.push_back(id);
    return ids;
  }

  tERROR SetU32(uint32_t prop, uint32_t v) { return dv_property_set(obj, prop, &v, 4, nullptr); }
  uint32_t GetU32(uint32_t prop) const {
    uint32_t v = 0;
    dv_property_get(obj, prop, &v, 4, nullptr);
    return v;
  }
  tERROR SetName(const std::string& name) {
    return dv_property_set(obj, PROP_FILE_NAME, name.c_str(),
                           static_cast<uint32_t>(name.size() + 1), nullptr);
  }

  tavo::DatabaseObject* data() const { return tavo::Data(obj); }
  tavo::DatabaseHeader* header() const { return data()->pHeader; }
  uint32_t DataSize() const { return header() ? header()->dwRecordDataSize : 0; }
  uint8_t* Cluster(uint32_t i) const { return tavo::ClusterAt(data(), header(), i); }
  uint32_t CountIn(uint32_t i) const { return tavo::Load32(Cluster(i)); }
  uint8_t* Record(uint32_t cluster, uint32_t k) const {
    return tavo::RecordAt(Cluster(cluster), header()->dwRecordSize, k);
  }

  // Every cluster sorted, every record in the cluster its ID selects.
  ::testing::AssertionResult Sound() const;

  hOBJECT obj = nullptr;
};

class ModuleHost {
 public:
  explicit ModuleHost(uint16_t minLevel = 1, uint16_t maxLevel = 0xFFFF) {
    host = dv_host_create();
    dv_host_set_trace_sink(host, testsupport::TraceLog::Sink, &log);
    dv_host_set_default_trace_levels(host, minLevel, maxLevel);
    dv_host_set_clock(host, TestClock, nullptr);
    tERROR e = dv_host_load_entry(host, PluginEntry, &PluginMetadata, sizeof PluginMetadata);
    EXPECT_GE(e, 0) << dv_host_last_error(host);
    dv_object_set_trace_levels(dv_host_root(host), minLevel, maxLevel);
  }
  ~ModuleHost() { dv_host_destroy(host); }

  // A constructed object: properties set between ObjectInit and InitDone.
  Db Object(const std::string& fileName = "", uint32_t flags = 0, uint32_t maxSize = 0) {
    hOBJECT obj = nullptr;
    EXPECT_GE(dv_object_create(host, IID_TAVO, &obj), 0);
    Db db(obj);
    if (flags) db.SetU32(PROP_FLAGS, flags);
    if (maxSize) db.SetU32(PROP_MAX_SIZE, maxSize);
    if (!fileName.empty()) db.SetName(fileName);
    EXPECT_GE(dv_object_init_done(obj), 0);
    return db;
  }

  DvHost* host = nullptr;
  testsupport::TraceLog log;
};

inline ::testing::AssertionResult Db::Sound() const {
  const tavo::DatabaseHeader* h = header();
  if (!h) return ::testing::AssertionFailure() << "not attached";
  for (uint32_t i = 0; i < h->dwClusters; ++i) {
    uint32_t n = CountIn(i);
    if (n > h->RecordsPerCluster)
      return ::testing::AssertionFailure() << "cluster " << i << " over-full";
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* r = Record(i, k);
      if (tavo::GetIndex8(data(), r) != i)
        return ::testing::AssertionFailure() << "record " << k << " in wrong cluster " << i;
      if (k > 0 && tavo::CompareRecordID(Record(i, k - 1), r) >= 0)
        return ::testing::AssertionFailure() << "cluster " << i << " not sorted at " << k;
    }
  }
  return ::testing::AssertionSuccess();
}

// A database file name of its own: unique per test process and call, so the
// named regions of tests running side by side never meet.
struct ScratchName {
  testsupport::ScratchDir dir;
  std::string path = dir.file("test.db");
};

// Makes the object's day clock ask the host at its next call, with the host
// at 'day': the way a test stamps the records it stores with chosen days.
inline void StampDay(Db& db, uint32_t day) {
  g_day = day;
  db.data()->dwClockCalls = 0;
}

// The shared memory object behind a named region.
inline std::string ShmPath(const Db& db) {
  std::string path;
  (void)tavo::platform::NamedObjectPath(tavo::platform::kRegionKind, db.data()->szRegionName,
                                        &path);
  return path;
}

// A copy of every byte of the object's current view.
inline std::vector<uint8_t> ViewBytes(const Db& db) {
  const uint8_t* v = db.data()->pMappingView;
  return v ? std::vector<uint8_t>(v, v + db.data()->dwMappedSize) : std::vector<uint8_t>();
}

// Holds the object's database lock for a scope: its region's lock when
// attached, the attach lock "TAVOv2" otherwise. Re-entrant, so the
// object's own methods still run inside it.
class HeldLock {
 public:
  explicit HeldLock(const Db& db, uint32_t timeoutMs = 30000)
      : obj_(db.obj), result_(tavo::LockRegionGuarded(db.obj, timeoutMs, &words_, &gen_)) {}
  ~HeldLock() {
    if (result_ >= 0) tavo::ReleaseRegionGuarded(obj_, words_, gen_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  tERROR result() const { return result_; }

 private:
  hOBJECT obj_;
  DvSyncWords* words_ = nullptr;
  uint32_t gen_ = 0;
  tERROR result_;
};

// Holds the attach lock "TAVOv2" through an object for a scope.
class HeldAttachLock {
 public:
  explicit HeldAttachLock(const Db& db, uint32_t timeoutMs = 30000)
      : obj_(db.obj), result_(tavo::LockSync(db.obj, timeoutMs)) {}
  ~HeldAttachLock() {
    if (result_ >= 0) tavo::ReleaseSync(obj_);
  }
  HeldAttachLock(const HeldAttachLock&) = delete;
  HeldAttachLock& operator=(const HeldAttachLock&) = delete;
  tERROR result() const { return result_; }

 private:
  hOBJECT obj_;
  tERROR result_;
};

// Whether any journal of the region names a change under way: the whole
// region's, or a cluster lock's.
inline bool JournalOpen(const Db& db) {
  const tavo::DatabaseObject* d = db.data();
  if (d->pControl->jr.dwOp != tavo::kJournalIdle) return true;
  if (!d->pLocks) return false;
  const tavo::ClusterLock* locks = tavo::ClusterLocksOf(d->pLocks);
  for (uint32_t i = 0; i < d->dwClusterLocks; ++i)
    if (locks[i].jr.dwOp != tavo::kJournalIdle) return true;
  return false;
}

// An ID as the traces print it: sixteen upper-case hex digits.
inline std::string Hex16(uint64_t id) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(id));
  return b;
}

// A test with its own host, the clock on its usual day and working.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_day = 20000;
    g_clockFails = false;
  }
  void TearDown() override { g_clockFails = false; }
  ModuleHost host;
};

}  // namespace modtest
