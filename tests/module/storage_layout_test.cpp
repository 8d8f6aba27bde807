// The region's layout rules: header derivation, the ID order, the cluster
// index, installing both in an object, and record fields at every offset.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"
#include "tavo/storage/layout.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

// Little-endian reads done byte by byte, independent of the module's helpers.
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value before the shift. Left as uint8_t it would
  // promote to int, and a byte of 0x80 or more shifted by 24 would reach the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// The upper word must be 64 bits wide before it is shifted, as a shift by 32 is undefined on a
// 32-bit value.
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

// One row of the table: the first three fields go into DeriveHeader, the rest are expected back.
// Rows are filled by position, so the field order here and the columns below must change together.
struct Derivation {
  uint32_t page, requested, dataSize;
  uint32_t bits, mask, clusters, headerSize, databaseSize, recordSize, perCluster;
};

TEST(HeaderDerivation, FollowsThePageSizeAndTheRequestedSize) {
  // The first row worked through: 0x100000 / 4096 gives 256 clusters, hence 8 index bits and a
  // mask of the top 8 bits. The size is one header page plus 256 pages, 0x101000. A record is 16
  // payload bytes plus 16 of its own, and (4096 - 4) / 32 leaves room for 127. A 4093-byte record
  // no longer fits in 4092, so its count is 0.
  const Derivation cases[] = {
      // The reference shape: 1 MiB over 4 KiB pages, 16-byte payloads.
      {4096, 0x100000, 16, 8, 0xFF000000u, 256, 4096, 0x101000, 32, 127},
      // Below two pages: one cluster, no index bits.
      {4096, 0, 16, 0, 0, 1, 4096, 0x2000, 32, 127},
      {4096, 0x1000, 16, 0, 0, 1, 4096, 0x2000, 32, 127},
      {4096, 0x1FFF, 16, 0, 0, 1, 4096, 0x2000, 32, 127},
      {4096, 0x2000, 16, 1, 0x80000000u, 2, 4096, 0x3000, 32, 127},
      // Not a power-of-two number of pages: rounded down.
      {4096, 0x3FFF, 16, 1, 0x80000000u, 2, 4096, 0x3000, 32, 127},
      {4096, 0x4000, 16, 2, 0xC0000000u, 4, 4096, 0x5000, 32, 127},
      {4096, 0x180000, 16, 8, 0xFF000000u, 256, 4096, 0x101000, 32, 127},
      {4096, 0xFFFFFFFFu, 16, 19, 0xFFFFE000u, 1u << 19, 4096, 0x80001000u, 32, 127},
      // Other shapes of record.
      {4096, 0, 0, 0, 0, 1, 4096, 0x2000, 16, 255},
      {4096, 0, 1, 0, 0, 1, 4096, 0x2000, 17, 240},
      {4096, 0, 4076, 0, 0, 1, 4096, 0x2000, 4092, 1},
      {4096, 0, 4077, 0, 0, 1, 4096, 0x2000, 4093, 0},
      // Other page sizes: the header area is 80 bytes rounded up to pages.
      {8192, 0x100000, 16, 7, 0xFE000000u, 128, 8192, 0x102000, 32, 255},
      {64, 0x100, 16, 2, 0xC0000000u, 4, 128, 384, 32, 1},
  };
  for (const Derivation& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " requested " << std::hex << c.requested
                                    << " data " << std::dec << c.dataSize);
    tavo::DatabaseHeader h;
    // A non-zero fill makes a field that DeriveHeader forgets to write visible, even in the rows
    // that expect zero bits and a zero mask.
    std::memset(&h, 0xCD, sizeof h);
    tavo::DeriveHeader(&h, c.page, c.requested, 0x1234, 8, c.dataSize);
    // Reading at fixed byte offsets pins the layout itself; checks through the struct's members
    // would still pass if a field moved.
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "TAVO");
    EXPECT_EQ(Le32(b + 0x04), 0x00010000u);
    EXPECT_EQ(Le32(b + 0x18), c.bits);
    EXPECT_EQ(Le32(b + 0x1C), c.mask);
    EXPECT_EQ(Le32(b + 0x20), c.clusters);
    EXPECT_EQ(Le32(b + 0x24), c.headerSize);
    EXPECT_EQ(Le32(b + 0x28), c.databaseSize);
    EXPECT_EQ(Le32(b + 0x2C), c.page);
    EXPECT_EQ(Le32(b + 0x30), 4u);
    EXPECT_EQ(Le32(b + 0x34), 0x1234u);
    EXPECT_EQ(Le32(b + 0x38), 8u);
    EXPECT_EQ(Le32(b + 0x3C), c.dataSize);
    EXPECT_EQ(Le32(b + 0x40), c.recordSize);
    EXPECT_EQ(Le32(b + 0x44), c.perCluster);
    EXPECT_EQ(Le32(b + 0x48), 1u);
  }
}

// The module builds the same header for a new region, on this system's page.
TEST(HeaderDerivation, ANewRegionCarriesTheDerivedHeader) {
  ModuleHost host;
  const uint32_t requests[] = {0, 0x1FFF, 0x2000, 0x5000, 0x100000, 0x180000};
  for (uint32_t requested : requests) {
    SCOPED_TRACE(requested);
    Db db = host.Object();
    ASSERT_EQ(db.InitNew(16, requested, 99), 0);
    tavo::DatabaseHeader want;
    // The page size is fixed at 4096 here, so the test holds only where the system uses 4 KiB
    // pages.
    tavo::DeriveHeader(&want, 4096, requested, 99, 8, 16);
    EXPECT_EQ(std::memcmp(db.header(), &want, 0x08), 0);
    // Compares the words from 0x18 up to, but not including, 0x48. The bytes from 0x08 to 0x17 are
    // in neither comparison.
    EXPECT_EQ(std::memcmp(&db.header()->dwIndexBits, &want.dwIndexBits, 0x48 - 0x18), 0);
    EXPECT_EQ(db.header()->dwClients, 1u);
    EXPECT_EQ(db.data()->dwMappedSize, want.dwDatabaseSize);
    for (uint32_t i = 0; i < want.dwClusters; ++i) ASSERT_EQ(db.CountIn(i), 0u) << i;
  }
}

TEST(CompareRecordID, IsTheUnsignedOrderOfTheIds) {
  struct Case {
    uint64_t a, b;
    int32_t want;
  };
  const Case cases[] = {
      {0x0000000100000000ull, 0x00000000FFFFFFFFull, 1},  // upper word decides first
      {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1},  // no sign at bit 63
      {0x0000000080000000ull, 0x000000007FFFFFFFull, 1},  // nor at bit 31
      {0xFFFFFFFFFFFFFFFFull, 0, 1},
      {0, 1, -1},
      {0x1234567800000001ull, 0x1234567800000002ull, -1},
      {0xFFFFFFFF00000000ull, 0xFFFFFFFF00000000ull, 0},
      {0, 0, 0},
  };
  // Unaligned starts, and keys that are the start of a longer record.
  uint8_t bufA[24], bufB[24];
  for (const Case& c : cases) {
    for (int offset : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b << " at +" << offset);
      // The two fills differ, so a comparison that reads past the eight ID bytes would not answer
      // 0 for the equal pairs.
      std::memset(bufA, 0x5A, sizeof bufA);
      std::memset(bufB, 0xA5, sizeof bufB);
      std::memcpy(bufA + offset, &c.a, 8);
      std::memcpy(bufB + offset, &c.b, 8);
      EXPECT_EQ(tavo::CompareRecordID(bufA + offset, bufB + offset), c.want);
      // Swapping the arguments must flip the sign, and equal IDs must stay at 0, which a sorted
      // cluster relies on.
      EXPECT_EQ(tavo::CompareRecordID(bufB + offset, bufA + offset), -c.want);
    }
  }
}

TEST(GetIndex8, TakesTheTopBitsOfTheId) {
  struct Case {
    uint32_t bits;
    uint64_t id;
    uint32_t want;
  };
  // With 19 bits the index is bits 45 to 63 of the ID, so 0x0000200000000000, which is bit 45
  // alone, gives 1. With 2 bits, 0x4FFF... starts with binary 01 and also gives 1.
  const Case cases[] = {
      {0, 0xFFFFFFFFFFFFFFFFull, 0},    {0, 0x8000000000000000ull, 0},
      {1, 0x7FFFFFFFFFFFFFFFull, 0},    {1, 0x8000000000000000ull, 1},
      {2, 0xC000000000000000ull, 3},    {2, 0x4FFFFFFFFFFFFFFFull, 1},
      {8, 0xFF00000000000000ull, 255},  {8, 0x00FFFFFFFFFFFFFFull, 0},
      {8, 0xA5FFFFFFFFFFFFFFull, 0xA5}, {19, 0xFFFFFFFFFFFFFFFFull, (1u << 19) - 1},
      {19, 0x0000200000000000ull, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, id " << std::hex << c.id);
    tavo::DatabaseHeader h{};
    h.dwIndexBits = c.bits;
    // Zero bits needs its own case because 1u << 32 is undefined. For 8 bits, (1 << 24) - 1 is
    // 0x00FFFFFF and its complement 0xFF000000.
    h.dwIndexMask = c.bits == 0 ? 0 : ~((1u << (32 - c.bits)) - 1);
    tavo::DatabaseObject d{};
    d.pHeader = &h;
    uint8_t buf[12];
    std::memcpy(buf + 1, &c.id, 8);
    // The ID starts one byte into the buffer, so it is also read from an odd offset.
    EXPECT_EQ(tavo::GetIndex8(&d, buf + 1), c.want);
  }
}

TEST(GetIndex8, WithoutAHeaderAnswersNotInitializedThroughTheRoot) {
  ModuleHost host;
  tavo::DatabaseObject d{};
  uint64_t id = 5;
  // The error shares the return type with real cluster numbers, hence the cast.
  EXPECT_EQ(tavo::GetIndex8(&d, &id), static_cast<uint32_t>(errNOT_INITIALIZED));
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tGetIndex8: database not initialized"))
      << host.log.Dump();
}

TEST(AssignRecordCompareFunc, RefusesAnIdSizeOtherThanEight) {
  ModuleHost host;
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16), 0);
  // Records stored across every cluster, found again by the one rule the
  // record methods inline once the size check has passed.
  const uint64_t ids[] = {0x0000000000000001ull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                          0x7FFFFFFF00000000ull, 0x7FFFFFFEFFFFFFFFull};
  // At least two index bits are needed for the IDs to spread: their top two bits are 0, 2, 3, 1
  // and 1. The last two share a cluster and differ only further down.
  ASSERT_GT(db.header()->dwIndexBits, 1u);
  for (uint64_t id : ids) ASSERT_GE(db.PutPattern(id), 0);

  db.header()->dwRecordIDSize = 16;
  // Here 0 means refused and 1 means accepted, unlike the calls where 0 is success; a missing
  // header gives errNOT_INITIALIZED instead.
  EXPECT_EQ(tavo::AssignRecordCompareFunc(db.obj), 0);
  EXPECT_TRUE(
      host.log.ContainsAt(300, "tavo\tAssignRecordCompareFunc: incompatible RecordID size (16)"))
      << host.log.Dump();

  // The size goes back to 8 before the reads, since the records were stored with eight-byte IDs.
  db.header()->dwRecordIDSize = 8;
  EXPECT_EQ(tavo::AssignRecordCompareFunc(db.obj), 1);
  for (uint64_t id : ids) {
    std::vector<uint8_t> out(16);
    EXPECT_EQ(db.Get(id, out.data()), 0) << std::hex << id;
    EXPECT_EQ(out, db.Pattern(id)) << std::hex << id;
  }
  EXPECT_TRUE(db.Sound());

  Db detached = host.Object();
  EXPECT_EQ(tavo::AssignRecordCompareFunc(detached.obj), errNOT_INITIALIZED);
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tAssignRecordCompareFunc: database not initialized"));
}

TEST(AssignRecordCompareFunc, ANewRegionWithSixteenByteIdsIsNotCreated) {
  ModuleHost host;
  modtest::ScratchName name;
  // The object gets a name so that there is a path whose absence can be checked at the end.
  Db db = host.Object(name.path);
  EXPECT_EQ(db.InitNew(16, 0, 7, 16), errFAILURE);
  EXPECT_TRUE(
      host.log.ContainsAt(300, "tavo\tAssignRecordCompareFunc: incompatible RecordID size (16)"));
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tCreateMappedFile: AssignRecordCompareFunc failed"));
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tCreate mapped file failed errFAILURE"));
  // Detached at once: no object works on a region without its functions.
  EXPECT_EQ(db.header(), nullptr);
  EXPECT_EQ(db.data()->hMapping, nullptr);
  EXPECT_EQ(db.Get(1, nullptr), errNOT_INITIALIZED);
  EXPECT_NE(access(modtest::ShmPath(db).c_str(), F_OK), 0);
}

// Payload sizes that leave the day and count words, and the next record's
// ID, at every alignment.
TEST(RecordFields, AreLaidOutByteForByteAtAnyAlignment) {
  ModuleHost host;
  for (uint32_t dataSize : {1u, 3u, 5u, 13u, 16u}) {
    SCOPED_TRACE(dataSize);
    Db db = host.Object();
    // A requested size of 0 gives a single cluster, so all three records land in cluster 0
    // whatever their top bits.
    ASSERT_EQ(db.InitNew(dataSize, 0), 0);
    // The 16 extra bytes are the eight-byte ID before the payload and the day and count words
    // after it.
    const uint32_t rs = dataSize + 16;
    ASSERT_EQ(db.header()->dwRecordSize, rs);
    ASSERT_EQ(db.header()->RecordsPerCluster, 4092 / rs);
    // Stamped before the records are put, so that the day word in each has a known value.
    modtest::StampDay(db, 20123);

    const uint64_t ids[] = {0x0102030405060708ull, 0x0000000000000001ull, 0x00FFFFFFFFFFFFFFull};
    for (uint64_t id : ids) ASSERT_EQ(db.PutPattern(id), 0);
    // The put counts as the first access; a read without a buffer still raises the count to 2.
    ASSERT_EQ(db.Get(ids[0], nullptr), 0);  // second access of the first record

    const uint8_t* cluster = db.Cluster(0);
    ASSERT_EQ(Le32(cluster), 3u);
    const uint64_t sorted[] = {ids[1], ids[2], ids[0]};
    for (uint32_t k = 0; k < 3; ++k) {
      // Records follow the cluster's four-byte count without padding. With 5 payload bytes a
      // record is 21 long, so the third starts at 46, its day word at 59 and its count at 63.
      const uint8_t* rec = cluster + 4 + k * rs;
      EXPECT_EQ(Le64(rec), sorted[k]) << k;
      std::vector<uint8_t> want = db.Pattern(sorted[k]);
      EXPECT_EQ(std::memcmp(rec + 8, want.data(), dataSize), 0) << k;
      EXPECT_EQ(Le32(rec + rs - 8), 20123u) << k;
      EXPECT_EQ(Le32(rec + rs - 4), sorted[k] == ids[0] ? 2u : 1u) << k;
    }

    // Exactly the payload comes back; nothing beyond it is written.
    std::vector<uint8_t> out(dataSize + 8, 0xEE);
    // This read comes after the count checks because it would raise the count of ids[2].
    ASSERT_EQ(db.Get(ids[2], out.data()), 0);
    std::vector<uint8_t> want = db.Pattern(ids[2]);
    EXPECT_EQ(std::memcmp(out.data(), want.data(), dataSize), 0);
    for (size_t i = dataSize; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  }
}

}  // namespace
