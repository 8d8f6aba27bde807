// Fuzzes the database file reader: any bytes as a file must load or be
// refused, never crash, hang or touch memory outside the region; a file
// that loads must then serve every record method.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

#include "tavo/module/entry.h"

namespace {

struct Harness {
  Harness() {
    host = dv_host_create();
    dv_host_load_entry(host, PluginEntry, &PluginMetadata, sizeof PluginMetadata);
    const char* dir = getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/tavo-fuzz-" + std::to_string(getpid());
  }
  DvHost* host = nullptr;
  std::string path;
};

template <class Fn>
Fn Method(hOBJECT obj, uint32_t n) {
  return reinterpret_cast<Fn>(dv_object_method(obj, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  FILE* f = std::fopen(h.path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  hOBJECT obj = nullptr;
  if (dv_object_create(h.host, IID_TAVO, &obj) < 0) return 0;
  uint32_t maxSize = 1u << 20;
  dv_property_set(obj, PROP_MAX_SIZE, &maxSize, 4, nullptr);
  dv_object_init_done(obj);
  if (Method<TavoLoadFn>(obj, TAVO_METHOD_LOAD)(obj, h.path.c_str()) >= 0) {
    uint32_t dataSize = 0;
    Method<TavoGetDBInfoFn>(obj, TAVO_METHOD_GET_DB_INFO)(obj, nullptr, nullptr, &dataSize);
    std::string buf(dataSize, '\0');
    uint64_t id = 0;
    auto enumRecords = Method<TavoEnumRecordsFn>(obj, TAVO_METHOD_ENUM_RECORDS);
    auto get = Method<TavoGetRecordFn>(obj, TAVO_METHOD_GET_RECORD);
    for (uint32_t i = 0; i < 4096 && enumRecords(obj, i, &id, buf.data()) >= 0; ++i)
      get(obj, &id, buf.data());
    Method<TavoUpdateRecordFn>(obj, TAVO_METHOD_UPDATE_RECORD)(obj, &id, buf.data());
    Method<TavoDeleteRecordFn>(obj, TAVO_METHOD_DELETE_RECORD)(obj, &id);
  }
  dv_object_close(obj);
  unlink(h.path.c_str());
  return 0;
}
