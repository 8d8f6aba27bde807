// Fuzzes the database file readers against each other: any bytes as a
// file must load or be refused, never crash, hang or touch memory outside
// the region; a file that loads must then serve every record method, and
// the format's streaming reader (the tool's) must read the same file to
// the same records, each in the cluster the format's rule puts it, in
// ascending order, and the format's digest of it must be its checksum
// (when it has one). A file the module loads and that reader cannot walk,
// walks to other records or digests otherwise, is a finding: the two
// disagree on the format.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/digest.h"
#include "format/header.h"
#include "format/reader.h"
#include "fuzz/harness.h"

namespace {

// The file's records as the format's reader walks it: false when the
// header or the body is not one a load may accept. *digestMatches: the
// format's digest of them is the header's CheckSum, or it has none.
bool WalkFile(const uint8_t* data, size_t size, std::vector<uint64_t>* ids,
              std::vector<std::string>* payloads, bool* digestMatches) {
  tavo::format::MemorySource src{data, size};
  std::vector<uint8_t> buf(1 << 12);
  tavo::format::StreamReader in(buf.data(), static_cast<uint32_t>(buf.size()),
                                &tavo::format::MemorySource::Read, &src);
  tavo::format::Header h;
  if (!in.Read(&h, sizeof h)) return false;
  if (tavo::format::CheckHeader(&h, ~uint64_t{0})) return false;
  tavo::format::BodyReader body(in, h);
  std::vector<uint8_t> rec(body.savedBytes());
  const bool checksum = (h.dwFlags & TAVO_FLAG_CHECKSUM) != 0;
  tavo::format::Digest digest;
  if (checksum && !digest.Begin(h)) return false;
  for (uint32_t i = 0; i < h.dwClusters; ++i) {
    uint32_t count = 0;
    if (!body.Count(&count) || count > h.RecordsPerCluster) return false;
    for (uint32_t k = 0; k < count; ++k) {
      if (!body.Record(rec.data())) return false;
      if (checksum) digest.Records(rec.data(), rec.size());
      const uint64_t id = tavo::format::SavedId(rec.data());
      if (tavo_cluster_of(id, h.dwIndexBits) != i) return false;
      if (k > 0 && id <= ids->back()) return false;
      ids->push_back(id);
      payloads->emplace_back(reinterpret_cast<const char*>(rec.data()) + 8, h.dwRecordDataSize);
    }
  }
  uint8_t sum[16];
  *digestMatches = !checksum || (digest.Finish(sum) && std::memcmp(sum, h.CheckSum, 16) == 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Host host;
  FILE* f = std::fopen(host.scratch.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    fuzzing::Db db(host, "", 1u << 20);
    if (db.Load(host.scratch) >= 0) {
      std::vector<uint64_t> ids;
      std::vector<std::string> payloads;
      bool digestMatches = false;
      if (!WalkFile(data, size, &ids, &payloads, &digestMatches))
        fuzzing::Fail("the module loaded a file the format's reader refuses", size);
      if (!digestMatches)
        fuzzing::Fail("the module loaded a file whose checksum the format's digest refuses", size);
      uint32_t dataSize = 0;
      db.Info(nullptr, nullptr, &dataSize);
      std::string buf(dataSize, '\0');
      uint64_t id = 0;
      uint32_t n = 0;
      for (; n < 4096 && db.Enum(n, &id, buf.data()) >= 0; ++n) {
        if (n < ids.size() && (id != ids[n] || buf != payloads[n]))
          fuzzing::Fail("the module and the format's reader read other records", n, id);
        db.Get(id, buf.data());
      }
      if (n < 4096 && n != ids.size())
        fuzzing::Fail("the module and the format's reader count other records", n, ids.size());
      db.Put(id, buf.data());
      db.Del(id);
    }
  }
  unlink(host.scratch.c_str());
  return 0;
}
