// Embedding Tavo: load the module, open the database of a file (joining it
// if another process has it open), store and read records, save.
#include <tavo/client.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "example.tavo";

  tavo::Host host;
  if (tavo::Status s = host.LoadModule(); !s) {  // $TAVO_MODULE, beside us, or installed
    std::fprintf(stderr, "cannot load %s: %s (%s)\n", host.modulePath().c_str(),
                 host.lastError().c_str(), s.name());
    return 1;
  }
  // Records evicted from a full cluster are announced before they go.
  tavo::Subscription evictions = host.OnClusterFull([](hOBJECT, std::span<const uint8_t> records) {
    std::fprintf(stderr, "cluster full: %zu bytes of records, the oldest are evicted\n",
                 records.size());
  });

  tavo::Database db;
  tavo::Status s = db.Create(host);
  if (s) s = db.SetFlags(FLAG_CHECKSUM);  // saved files carry an MD5 digest
  if (s) s = db.SetMaxSize(4 << 20);      // the cluster area may grow to 4 MiB
  if (s) s = db.SetFileName(file);        // the name under which processes share it
  if (s) s = db.InitDone();
  // The live database of this file, else the file, else a new database of
  // 16-byte records (format id 1, 64 KiB to start with).
  if (s) s = access(file, F_OK) == 0 ? db.Load(file) : db.InitNew(1, 16, 64 * 1024);
  if (!s) {
    std::fprintf(stderr, "cannot open %s: %s\n", file, s.name());
    return 1;
  }

  uint8_t data[16] = {};
  std::memcpy(data, "hello, tavo", 11);
  s = db.Put(42, data);  // warnRECORD_UPDATED when it overwrote
  if (!s) {
    std::fprintf(stderr, "put: %s\n", s.name());
    return 1;
  }
  uint8_t back[16];
  if (db.Get(42, back).notFound()) return 1;

  // Every record, in ascending ID order.
  uint64_t id;
  for (uint32_t i = 0; db.Enum(i, &id, back); ++i)
    std::printf("0x%016llX %.16s\n", static_cast<unsigned long long>(id),
                reinterpret_cast<char*>(back));

  if (s = db.Save(file); !s) {
    std::fprintf(stderr, "save: %s\n", s.name());
    return 1;
  }
  return 0;
}
