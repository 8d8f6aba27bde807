// Database files built byte by byte from the file format, with no module
// code involved (the digest comes from md5sum), and snapshots of a region's
// records to compare what a save and a load carried.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/fixture.h"
#include "support/test_support.h"

namespace image {

using Bytes = std::string;  // raw file bytes

constexpr uint32_t kChecksum = 0x01;  // the file's flag bits, as the format defines them
constexpr uint32_t kScramble = 0x02;

inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// Digest by the system's md5sum, so no byte of the module's MD5 is trusted.
inline Bytes Md5sum(const Bytes& data) {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/md5in-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  testsupport::WriteFileBytes(path, data);
  Bytes digest;
  if (FILE* p = popen(("md5sum " + path).c_str(), "r")) {
    char hex[33] = {};
    if (std::fscanf(p, "%32s", hex) == 1) {
      for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        std::sscanf(hex + 2 * i, "%2x", &v);
        digest.push_back(static_cast<char>(v));
      }
    }
    pclose(p);
  }
  unlink(path.c_str());
  return digest;
}

// The four little-endian words of a digest as the mismatch trace prints them.
inline std::string DigestWords(const Bytes& digest) {
  char out[40];
  std::snprintf(out, sizeof out, "%08X%08X%08X%08X", Get32(digest, 0), Get32(digest, 4),
                Get32(digest, 8), Get32(digest, 12));
  return out;
}

// Hex with '#' comments to the end of a line and free white space.
inline Bytes ParseHex(const std::string& text) {
  Bytes out;
  int nibbles = 0;
  unsigned v = 0;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') comment = false;
    if (comment) continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    int n = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (n < 0) continue;
    v = v * 16 + static_cast<unsigned>(n);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(v));
      nibbles = 0;
      v = 0;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", static_cast<uint8_t>(b[i]));
    out += two;
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

// One record as a file or a region holds it (the access count aside).
struct Rec {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  uint32_t day = 0;
  bool operator==(const Rec&) const = default;
};
using Clusters = std::vector<std::vector<Rec>>;

inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
  char id[24];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(r.id));
  os << "{" << id << " day " << r.day << " data";
  for (uint8_t b : r.data) os << " " << int{b};
  return os << "}";
}

// The header of a file, field by field, derived from a shape by the rules
// of the layout: clusters are a power of two of one page each, the header
// area is the header rounded up to a page.
struct Header {
  char signature[4] = {'T', 'A', 'V', 'O'};
  uint32_t version = 0x00010000;
  uint32_t indexBits = 0, indexMask = 0, clusters = 1;
  uint32_t headerSize = 0, databaseSize = 0, clusterSize = 0, countSize = 4;
  uint32_t databaseId = 0, recordIdSize = 8, recordDataSize = 0, recordSize = 0;
  uint32_t recordsPerCluster = 0, clients = 1, flags = 0;

  static Header Derive(uint32_t indexBits, uint32_t dataSize, uint32_t databaseId,
                       uint32_t pageSize = 4096, uint32_t idSize = 8) {
    Header h;
    h.indexBits = indexBits;
    h.indexMask = indexBits == 0 ? 0 : ~((1u << (32 - indexBits)) - 1);
    h.clusters = 1u << indexBits;
    h.clusterSize = pageSize;
    h.headerSize = (80 + pageSize - 1) / pageSize * pageSize;
    h.databaseSize = h.headerSize + h.clusters * pageSize;
    h.databaseId = databaseId;
    h.recordIdSize = idSize;
    h.recordDataSize = dataSize;
    h.recordSize = idSize + dataSize + 8;
    h.recordsPerCluster = (pageSize - 4) / h.recordSize;
    return h;
  }

  // 80 bytes; 'digest' (16 bytes) or zeros, 'clients' as given.
  Bytes Serialize(const Bytes& digest, uint32_t clientsValue) const {
    Bytes b(signature, 4);
    Put32(b, version);
    b += digest.size() == 16 ? digest : Bytes(16, '\0');
    for (uint32_t v : {indexBits, indexMask, clusters, headerSize, databaseSize, clusterSize,
                       countSize, databaseId, recordIdSize, recordDataSize, recordSize,
                       recordsPerCluster, clientsValue, flags})
      Put32(b, v);
    return b;
  }
};

// The scrambler as the format defines it: within a block each word is
// XOR-ed with a chain fed by the scrambled words; between blocks the state
// moves by the block's first plain word.
class Scrambler {
 public:
  explicit Scrambler(uint32_t state) : state_(state) {}
  void Block(char* p, size_t n) {
    uint32_t t = state_;
    const uint32_t first = n >= 4 ? Word(p) : 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const uint32_t c = Word(p + i) ^ t;
      for (int k = 0; k < 4; ++k) p[i + k] = static_cast<char>((c >> (8 * k)) & 0xFF);
      t = (t + c) ^ c;
    }
    state_ = (state_ + first) ^ first;
  }

 private:
  static uint32_t Word(const char* p) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t{static_cast<uint8_t>(p[k])} << (8 * k);
    return v;
  }
  uint32_t state_;
};

inline Bytes SavedRecord(const Header& h, const Rec& r) {
  Bytes b;
  for (uint32_t i = 0; i < h.recordIdSize; ++i)
    b.push_back(i < 8 ? static_cast<char>((r.id >> (8 * i)) & 0xFF) : '\0');
  Bytes data(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  data.resize(h.recordDataSize, '\0');
  b += data;
  Put32(b, r.day);
  return b;
}

// A whole database file for 'h' holding 'clusters' (one list per cluster;
// missing lists are empty clusters). Without the checksum flag the CheckSum
// field holds 'storedSum' (16 bytes) when given, else zeros; the scrambler
// starts from that field's first word either way.
inline Bytes BuildFile(const Header& h, const Clusters& clusters, const Bytes& storedSum = {}) {
  std::vector<Bytes> blocks;  // body blocks in file order, plain
  Bytes records;              // the saved records in order, for the digest
  for (uint32_t i = 0; i < h.clusters; ++i) {
    const std::vector<Rec> none;
    const std::vector<Rec>& list = i < clusters.size() ? clusters[i] : none;
    Bytes count;
    Put32(count, static_cast<uint32_t>(list.size()));
    blocks.push_back(count);
    for (const Rec& r : list) {
      blocks.push_back(SavedRecord(h, r));
      records += blocks.back();
    }
  }
  Bytes digest = storedSum;
  if (h.flags & kChecksum) {
    Bytes area = h.Serialize({}, 0);
    area.resize(h.headerSize, '\0');
    digest = Md5sum(area + records);
  }
  Bytes file = h.Serialize(digest, h.clients);
  Scrambler s(digest.size() == 16 ? Get32(digest, 0) : 0);
  for (Bytes& block : blocks) {
    if (h.flags & kScramble) s.Block(block.data(), block.size());
    file += block;
  }
  return file;
}

// Every record of the region, cluster by cluster, in stored order.
inline Clusters Snapshot(const modtest::Db& db) {
  Clusters out;
  const tavo::DatabaseHeader* h = db.header();
  if (!h) return out;
  const uint32_t rs = h->dwRecordSize;
  for (uint32_t i = 0; i < h->dwClusters; ++i) {
    out.emplace_back();
    for (uint32_t k = 0, n = db.CountIn(i); k < n; ++k) {
      const uint8_t* r = db.Record(i, k);
      Rec rec;
      rec.id = tavo::Load64(r);
      rec.data.assign(r + 8, r + 8 + h->dwRecordDataSize);
      rec.day = tavo::LastAccessDay(r, rs);
      out.back().push_back(rec);
    }
  }
  return out;
}

// Puts a record stamped with its own day: the host clock is set to that day
// and the object's day cache made to ask it again.
inline tERROR PutOnDay(modtest::Db& db, const Rec& r) {
  modtest::g_day = r.day;
  db.data()->dwClockCalls = 0;
  return db.Put(r.id, r.data.data());
}

// Puts back the test clock's day that other tests expect.
struct DayGuard {
  int64_t day = modtest::g_day;
  ~DayGuard() { modtest::g_day = day; }
};

// Number of records of the region whose access count is not 0.
inline uint32_t NonZeroAccessCounts(const modtest::Db& db) {
  const tavo::DatabaseHeader* h = db.header();
  uint32_t n = 0;
  for (uint32_t i = 0; h && i < h->dwClusters; ++i)
    for (uint32_t k = 0; k < db.CountIn(i); ++k)
      n += tavo::AccessCount(db.Record(i, k), h->dwRecordSize) != 0;
  return n;
}

inline size_t RecordCount(const Clusters& c) {
  size_t n = 0;
  for (const auto& list : c) n += list.size();
  return n;
}

// Names in a directory, '.' and '..' left out.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Names in the temporary directory that the leftover cleaning would take.
inline std::vector<std::string> TavoTempFiles() {
  const char* base = std::getenv("TMPDIR");
  std::vector<std::string> out;
  for (const std::string& n : ListDir(base && *base ? base : "/tmp"))
    if (n.size() >= 8 && n.compare(0, 4, "TAVO") == 0 && n.compare(n.size() - 4, 4, ".tmp") == 0)
      out.push_back(n);
  return out;
}

// The small database of the fixtures under golden/: four clusters, 6-byte
// payloads, cluster 2 empty, days that differ.
constexpr uint32_t kGoldenDataSize = 6;
constexpr uint32_t kGoldenDatabaseId = 0x00C0FFEE;
constexpr uint32_t kGoldenRequested = 0x4000;  // four pages: four clusters

inline Header GoldenHeader(uint32_t flags) {
  Header h = Header::Derive(2, kGoldenDataSize, kGoldenDatabaseId);
  h.flags = flags;
  return h;
}

inline Clusters GoldenContent() {
  return {
      {{0x0000000000000001ull, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 20000},
       {0x0000000100000000ull, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 20001}},
      {{0x4000000000000010ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 19999}},
      {},
      {{0xC0000000DEADBEEFull, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}, 20002},
       {0xFFFFFFFFFFFFFFFFull, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 20002}},
  };
}

inline Bytes GoldenFixture(const std::string& name) {
  return ParseHex(
      testsupport::ReadFileBytes(std::string(TAVO_SOURCE_DIR) + "/tests/module/golden/" + name));
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace image
