// Embedding Tavo in C++: open the database of a file (joining it if another
// process has it live, else loading the file, else making a new one), store
// a record under a text key, list every record, save.
#include <tavo/client.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "example.tavo";
  const std::string name = argc > 2 ? argv[2] : "c++";

  tavo::Host host;
  if (tavo::Status s = host.LoadModule(); !s) {  // $TAVO_MODULE, else the host's own
    std::fprintf(stderr, "cannot load %s: %s\n", host.modulePath().c_str(),
                 host.lastError().c_str());
    return 1;
  }

  tavo::Database db;
  tavo::Status s = db.Create(host);
  if (s) s = db.SetFlags(FLAG_CHECKSUM);  // saved files carry an MD5 digest
  if (s) s = db.SetMaxSize(4 << 20);      // the cluster area may grow to 4 MiB
  if (s) s = db.SetFileName(file);        // the name under which processes share it
  if (s) s = db.InitDone();
  // The live database of this file, else the file, else a new database of
  // 16-byte records (64 KiB to start with, format id 1).
  if (s)
    s = access(file, F_OK) == 0
            ? db.Load(file)
            : db.InitNew({.dataSize = 16, .initialSize = 64 << 10, .databaseId = 1});
  if (!s) {
    std::fprintf(stderr, "%s\n", s.message().c_str());  // what failed, and why
    return 1;
  }

  uint8_t data[16] = {};
  std::memcpy(data, name.data(), name.size() < 16 ? name.size() : 16);
  if (s = db.Put(tavo::KeyId(name), data); !s) {  // s.updated() when it overwrote
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  if (s.evicted())  // full at its maximum size: older records made room
    std::fprintf(stderr, "%u records evicted\n", s.evicted());

  // Every record, in ascending ID order.
  for (const tavo::Record& r : db)
    std::printf("0x%016llX %.16s\n", static_cast<unsigned long long>(r.id),
                reinterpret_cast<const char*>(r.data.data()));

  if (s = db.Save(file); !s) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  return 0;
}
