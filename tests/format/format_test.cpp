// The file format's one library against its users: the streaming reader
// walks what the module's Save wrote and stops where a cut file ends, the
// header judgement is the one the module's Load refuses by, and the tool's
// recovery writes the header the module derives.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/digest.h"
#include "format/header.h"
#include "format/reader.h"
#include "module/fixture.h"
#include "tool/tool_runner.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;
using modtest::ScratchName;
using tavo::format::BodyReader;
using tavo::format::Header;
using tavo::format::MemorySource;
using tavo::format::StreamReader;

uint64_t SpreadId(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

std::string SavedFile(ModuleHost& host, const std::string& path, uint32_t dataSize, uint32_t flags,
                      uint32_t records, uint32_t requested = 0x8000) {
  Db db = host.Object("", flags);
  EXPECT_EQ(db.InitNew(dataSize, requested), 0);
  for (uint32_t i = 0; i < records; ++i) {
    // One byte beyond the payload, so even an empty payload has a buffer.
    std::vector<uint8_t> data = db.Pattern(SpreadId(i));
    data.push_back(0);
    EXPECT_GE(db.Put(SpreadId(i), data.data()), 0);
  }
  EXPECT_EQ(db.Save(path), 0) << host.log.Dump();
  return testsupport::ReadFileBytes(path);
}

struct Walked {
  Header header{};
  std::vector<uint32_t> counts;
  std::vector<std::vector<uint8_t>> records;  // saved records, in file order
  bool whole = false;                         // every count and record was there
  bool failed = false;
  uint64_t consumed = 0;
};

// Walks 'bytes' through the format's reader with a buffer of 'cap' bytes.
Walked Walk(const std::string& bytes, uint32_t cap) {
  Walked w;
  MemorySource src{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  std::vector<uint8_t> buf(cap);
  StreamReader in(buf.data(), cap, &MemorySource::Read, &src);
  if (!in.Read(&w.header, sizeof w.header)) return w;
  BodyReader body(in, w.header);
  std::vector<uint8_t> rec(body.savedBytes());
  for (uint32_t i = 0; i < w.header.dwClusters; ++i) {
    uint32_t count = 0;
    if (!body.Count(&count)) return w;
    w.counts.push_back(count);
    for (uint32_t k = 0; k < count; ++k) {
      if (!body.Record(rec.data())) return w;
      w.records.push_back(rec);
    }
  }
  w.whole = true;
  w.failed = in.failed();
  w.consumed = in.consumed();
  return w;
}

TEST(FileReader, WalksWhatSaveWroteUnderEveryFlagAndRecordShape) {
  struct Case {
    uint32_t dataSize, flags;
  };
  const Case cases[] = {{0, 0},
                        {1, FLAG_SCRAMBLE},
                        {13, FLAG_CHECKSUM | FLAG_SCRAMBLE},
                        {16, FLAG_CHECKSUM},
                        {16, FLAG_SCRAMBLE},
                        {37, FLAG_CHECKSUM | FLAG_SCRAMBLE}};
  ModuleHost host;
  for (const Case& c : cases) {
    // Buffers smaller than a record, odd, and large: refills fall inside
    // count words and records.
    for (uint32_t cap : {6u, 23u, 1u << 16}) {
      SCOPED_TRACE(testing::Message()
                   << "data " << c.dataSize << " flags " << c.flags << " buffer " << cap);
      ScratchName name;
      const std::string bytes = SavedFile(host, name.path, c.dataSize, c.flags, 150);
      Walked w = Walk(bytes, cap);
      ASSERT_TRUE(w.whole);
      EXPECT_FALSE(w.failed);
      EXPECT_EQ(w.consumed, bytes.size());
      EXPECT_EQ(tavo::format::CheckHeader(&w.header, ~uint64_t{0}), nullptr);
      ASSERT_EQ(w.records.size(), 150u);
      // The format's digest of what it read is the CheckSum Save wrote.
      if (c.flags & FLAG_CHECKSUM) {
        tavo::format::Digest digest;
        ASSERT_TRUE(digest.Begin(w.header));
        for (const auto& rec : w.records) ASSERT_TRUE(digest.Records(rec.data(), rec.size()));
        uint8_t sum[16];
        ASSERT_TRUE(digest.Finish(sum));
        EXPECT_EQ(std::memcmp(sum, w.header.CheckSum, 16), 0);
      }
      // Every record where the cluster rule puts it, in ascending order,
      // holding what the module holds under its ID.
      Db db = host.Object();
      ASSERT_EQ(db.Load(name.path), 0) << host.log.Dump();
      size_t r = 0;
      for (uint32_t i = 0; i < w.counts.size(); ++i) {
        for (uint32_t k = 0; k < w.counts[i]; ++k, ++r) {
          const uint64_t id = tavo::format::SavedId(w.records[r].data());
          EXPECT_EQ(tavo_cluster_of(id, w.header.dwIndexBits), i);
          if (k > 0) {
            EXPECT_LT(tavo::format::SavedId(w.records[r - 1].data()), id);
          }
          std::vector<uint8_t> data(c.dataSize + 1);
          ASSERT_EQ(db.Get(id, data.data()), 0) << std::hex << id;
          data.resize(c.dataSize);  // one byte more than the data: never a null buffer
          EXPECT_EQ(data, db.Pattern(id)) << std::hex << id;
          EXPECT_EQ(std::memcmp(data.data(), w.records[r].data() + 8, c.dataSize), 0);
        }
      }
    }
  }
}

TEST(FileReader, StopsWhereACutFileEndsAsTheModuleDoes) {
  ModuleHost host;
  ScratchName name;
  const std::string bytes =
      SavedFile(host, name.path, 5, FLAG_CHECKSUM | FLAG_SCRAMBLE, 12, 0x4000);
  const Walked full = Walk(bytes, 64);
  ASSERT_TRUE(full.whole);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string part = bytes.substr(0, cut);
    const Walked w = Walk(part, 16);
    EXPECT_FALSE(w.whole);
    // What the cut file still holds whole is read, and what it does not is
    // never made up.
    const size_t body = cut < 80 ? 0 : cut - 80;
    const size_t saved = 8 + 5 + 4;
    size_t expectRecords = 0, at = 0, count = 0;
    for (uint32_t c : full.counts) {
      if (at + 4 > body) break;
      at += 4;
      count = c;
      const size_t fit = std::min<size_t>(count, (body - at) / saved);
      expectRecords += fit;
      if (fit < count) break;
      at += count * saved;
    }
    EXPECT_EQ(w.records.size(), expectRecords);
    for (size_t r = 0; r < w.records.size(); ++r) ASSERT_EQ(w.records[r], full.records[r]);
    // The module refuses every cut, at the header or the body.
    testsupport::WriteFileBytes(name.path, part);
    Db db = host.Object();
    EXPECT_LT(db.Load(name.path), 0);
  }
}

TEST(FileReader, AFailedReadIsAFailureNotAnEnd) {
  struct Failing {
    uint32_t left;
    static int64_t Read(void* ctx, uint8_t* buf, uint32_t n) {
      auto* f = static_cast<Failing*>(ctx);
      // Whole reads while the source lasts, then an error instead of the
      // short read that would mean its end.
      if (f->left < n) return -1;
      std::memset(buf, 0, n);
      f->left -= n;
      return n;
    }
  };
  for (uint32_t left : {0u, 3u, 40u, 100u}) {
    SCOPED_TRACE(left);
    Failing src{left};
    uint8_t buf[32];
    StreamReader in(buf, sizeof buf, &Failing::Read, &src);
    uint8_t out[200];
    EXPECT_FALSE(in.Read(out, sizeof out));
    EXPECT_TRUE(in.failed());
    EXPECT_LE(in.consumed(), left);
  }
}

// One judgement of a header: each fault as the format names it is the
// reason the module's Load refuses the file with.
TEST(HeaderRules, TheModuleRefusesAFileForTheFormatsReason) {
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    tERROR code;
    const char* trace;  // the Load's level-300 line
  };
  const Case cases[] = {
      {"signature", 0x00, 0x4F564155, errBAD_SIGNATURE,
       "tavo\tLoad: File signature not recognized. Wrong file name?"},
      {"version", 0x04, 0x00020000, errVERSION_UNSUPPORTED,
       "tavo\tLoad: Database version is not supported."},
      {"cluster size", 0x2C, 4095, errFAILURE, "tavo\tLoad: file header refused: bad cluster size"},
      {"clusters", 0x20, 3, errFAILURE, "tavo\tLoad: file header refused: bad cluster count"},
      {"index bits", 0x18, 32, errFAILURE, "tavo\tLoad: file header refused: bad cluster count"},
      {"index mask", 0x1C, 0x80000000u, errFAILURE,
       "tavo\tLoad: file header refused: bad index mask"},
      {"header size", 0x24, 8192, errFAILURE, "tavo\tLoad: file header refused: bad header size"},
      {"record size", 0x40, 33, errFAILURE, "tavo\tLoad: file header refused: bad record size"},
      {"id size", 0x38, 9, errFAILURE, "tavo\tLoad: file header refused: bad record size"},
      {"records per cluster", 0x44, 128, errFAILURE,
       "tavo\tLoad: file header refused: bad records per cluster"},
      {"database size", 0x28, 0x1000, errFAILURE,
       "tavo\tLoad: file header refused: database size below its clusters"},
      {"database size", 0x28, 0x7FFFF000u, errFAILURE,
       "tavo\tLoad: file header refused: database size beyond the region"},
  };
  ModuleHost host;
  ScratchName name;
  const std::string sound = SavedFile(host, name.path, 16, 0, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = sound;
    std::memcpy(bytes.data() + c.offset, &c.value, 4);
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const tavo::format::HeaderVerdict v = tavo::format::JudgeHeader(&h, 0x1000 + 0x100000);
    ASSERT_NE(v.why, nullptr);
    if (c.code == errFAILURE) {
      EXPECT_EQ(std::string("tavo\tLoad: file header refused: ") + v.why, c.trace);
    }
    testsupport::WriteFileBytes(name.path, bytes);
    host.log.Clear();
    Db db = host.Object("", 0, 0x100000);
    EXPECT_EQ(db.Load(name.path), c.code);
    EXPECT_TRUE(host.log.ContainsAt(300, c.trace)) << host.log.Dump();
  }
}

// The tool's recovery writes a sound file's header as the module derives
// it (its plain file is loaded by the module and saved with the damaged
// file's flags): the shape words of the module's own Save of the same
// database, and of a header derived for it.
// The tool checks a file's digest by the format's rule alone: with no
// module to load, a file whose contents do not give its checksum is
// damaged, and one whose do passes on to the module (which is not there).
// The header's CheckSum and dwClients are outside the digest, the day of
// a record inside it, and so is a record's last byte that a scrambled body
// leaves plain (past its last whole word).
TEST(DigestRules, TheToolFindsAWrongChecksumWithoutTheModule) {
  enum Outcome { kDamaged, kSound };
  struct Case {
    const char* what;
    const char* flags;
    void (*change)(std::string& file, size_t savedLen);
    Outcome outcome;
  };
  const Case cases[] = {
      {"nothing changed", "checksum", [](std::string&, size_t) {}, kSound},
      {"a data byte of the last record", "checksum",
       [](std::string& f, size_t n) { f[f.size() - n + 8] ^= 0x01; }, kDamaged},
      {"the day of the last record", "checksum",
       [](std::string& f, size_t) { f[f.size() - 4] ^= 0x01; }, kDamaged},
      {"a byte of the stored checksum", "checksum", [](std::string& f, size_t) { f[0x08 + 5] ^= 0x80; },
       kDamaged},
      {"the database id in the header", "checksum",
       [](std::string& f, size_t) { f[0x34] ^= 0x01; }, kDamaged},
      {"the attached count in the header", "checksum",
       [](std::string& f, size_t) { f[0x48] ^= 0x07; }, kSound},
      {"bytes after the last cluster", "checksum", [](std::string& f, size_t) { f += "tail"; },
       kSound},
      {"a scrambled body's unchained last byte", "checksum,scramble",
       [](std::string& f, size_t) { f[f.size() - 1] ^= 0x01; }, kDamaged},
      {"a scrambled body, nothing changed", "checksum,scramble", [](std::string&, size_t) {},
       kSound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchName name;
    // Five bytes of data: a saved record of 17 bytes, its last past the
    // last whole word. The records are in the last cluster, so the file
    // ends with the last one.
    ASSERT_EQ(tooltest::Tavo({"create", name.path, "--data-size", "5", "--flags", c.flags}).code, 0);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(tooltest::Tavo({"put", name.path, std::to_string(0xFF00000000000000ull + i),
                                "0102030405"})
                    .code,
                0);
    std::string bytes = testsupport::ReadFileBytes(name.path);
    c.change(bytes, 8 + 5 + TAVO_SAVED_TRAILER);
    testsupport::WriteFileBytes(name.path, bytes);
    const tooltest::Result r = tooltest::Tavo({"verify", "--module", "/nonexistent", name.path});
    EXPECT_EQ(r.code, 3);
    if (c.outcome == kDamaged) {
      EXPECT_NE(r.err.find(name.path + ": damaged: the checksum does not match the contents"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_NE(r.err.find("cannot load the module"), std::string::npos) << r.err;
      // And the module, when there is one, agrees.
      EXPECT_EQ(tooltest::Tavo({"verify", name.path}).code, 0);
    }
  }
}

TEST(HeaderRules, RecoverWritesTheHeaderTheModuleDerives) {
  struct Case {
    uint32_t dataSize, requested, flags;
  };
  const Case cases[] = {{0, 0x1000, 0},
                        {16, 0x8000, FLAG_CHECKSUM | FLAG_SCRAMBLE},
                        {29, 0x40000, FLAG_SCRAMBLE},
                        {200, 0x2000, FLAG_CHECKSUM}};
  ModuleHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "data " << c.dataSize << " requested " << c.requested);
    ScratchName name;
    const std::string saved = SavedFile(host, name.path, c.dataSize, c.flags, 10, c.requested);
    const std::string out = name.dir.file("recovered.tavo");
    tooltest::Result r = tooltest::Tavo({"recover", name.path, out});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string recovered = testsupport::ReadFileBytes(out);
    ASSERT_GE(recovered.size(), sizeof(Header));
    Header want, got;
    std::memcpy(&want, saved.data(), sizeof want);
    std::memcpy(&got, recovered.data(), sizeof got);
    Header derived;
    tavo::format::DeriveHeader(&derived, 4096, c.requested, 7, 8, c.dataSize);
    EXPECT_EQ(std::memcmp(&got, &derived, 0x08), 0);
    // The shape words, dwIndexBits up to RecordsPerCluster.
    EXPECT_EQ(std::memcmp(&got.dwIndexBits, &derived.dwIndexBits, 0x48 - 0x18), 0);
    EXPECT_EQ(std::memcmp(&got.dwIndexBits, &want.dwIndexBits, 0x48 - 0x18), 0);
    EXPECT_EQ(got.dwFlags, c.flags);
    // And the records are the Save's, in the same order.
    EXPECT_EQ(Walk(recovered, 1 << 12).records, Walk(saved, 1 << 12).records);
  }
}

}  // namespace

namespace {

// The largest payload is the module's own limit: a database of it is
// created with one record a cluster, one byte more is refused.
TEST(HeaderRules, TheLargestPayloadIsWhereTheModuleStops) {
  modtest::ModuleHost host;
  const uint32_t largest = tavo::format::LargestDataSize(4096);
  modtest::Db fits = host.Object();
  ASSERT_EQ(fits.InitNew(largest, 0x2000), 0) << host.log.Dump();
  EXPECT_EQ(fits.header()->RecordsPerCluster, 1u);
  modtest::Db over = host.Object();
  EXPECT_LT(over.InitNew(largest + 1, 0x2000), 0);
  EXPECT_TRUE(host.log.Contains("does not fit a cluster")) << host.log.Dump();
}

}  // namespace
