// Fuzzes the database file reader: any bytes as a file must load or be
// refused, never crash, hang or touch memory outside the region; a file
// that loads must then serve every record method.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Host host;
  FILE* f = std::fopen(host.scratch.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    fuzzing::Db db(host, "", 1u << 20);
    if (db.Load(host.scratch) >= 0) {
      uint32_t dataSize = 0;
      db.Info(nullptr, nullptr, &dataSize);
      std::string buf(dataSize, '\0');
      uint64_t id = 0;
      for (uint32_t i = 0; i < 4096 && db.Enum(i, &id, buf.data()) >= 0; ++i)
        db.Get(id, buf.data());
      db.Put(id, buf.data());
      db.Del(id);
    }
  }
  unlink(host.scratch.c_str());
  return 0;
}
