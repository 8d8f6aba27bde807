// A header that changed under an attached object (a stray write, a hostile
// peer): every method keeps to the shape the object attached with, refuses
// the region and never copies past a caller's buffer; a region shrunk under
// the object is a handled fault in every method, ClearDatabase included.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;

// A caller's buffer of exactly 'size' bytes with guard bytes on both sides.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size), bytes_(size + 2 * kGuard, kFill) {}
  uint8_t* data() { return bytes_.data() + kGuard; }
  bool Intact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    return true;
  }

 private:
  static constexpr size_t kGuard = 8192;
  static constexpr uint8_t kFill = 0xA5;
  size_t size_;
  std::vector<uint8_t> bytes_;
};

class Shape : public modtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(db.InitNew(16, 0x4000), 0);  // four clusters of 127 records of 32 bytes
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(db.PutPattern(k), 0);
    ASSERT_EQ(db.PutPattern(0x4000000000000001ull), 0);
    good = *db.header();
  }

  modtest::ScratchName name;
  Db db = host.Object(name.path);
  tavo::DatabaseHeader good{};
};

TEST_F(Shape, AChangedHeaderIsRefusedByEveryMethodAndNoBufferOverruns) {
  struct Case {
    const char* what;
    const char* field;  // named in the refusal
    std::function<void(tavo::DatabaseHeader&)> corrupt;
  };
  const Case cases[] = {
      {"a payload of 4000 bytes", "dwRecordDataSize",
       [](tavo::DatabaseHeader& h) {
         h.dwRecordDataSize = 4000, h.dwRecordSize = 4016, h.RecordsPerCluster = 1;
       }},
      {"an ID of 16 bytes", "dwRecordIDSize",
       [](tavo::DatabaseHeader& h) {
         h.dwRecordIDSize = 16, h.dwRecordSize = 40, h.RecordsPerCluster = 102;
       }},
      {"a record size of 0", "dwRecordSize", [](tavo::DatabaseHeader& h) { h.dwRecordSize = 0; }},
      {"a smaller cluster", "dwClusterSize",
       [](tavo::DatabaseHeader& h) { h.dwClusterSize = 2048; }},
      {"a larger header area", "dwHeaderSize",
       [](tavo::DatabaseHeader& h) { h.dwHeaderSize = 8192; }},
      {"clusters beyond the view", "dwClusters",
       [](tavo::DatabaseHeader& h) {
         h.dwIndexBits = 8, h.dwIndexMask = 0xFF000000u, h.dwClusters = 256;
       }},
      {"clusters out of step with the index", "dwClusters",
       [](tavo::DatabaseHeader& h) { h.dwClusters = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *db.header() = good;
    c.corrupt(*db.header());
    if (db.header()->RecordsPerCluster == 1) tavo::Store32(db.Cluster(0), 1);  // one to find
    const std::vector<uint8_t> before = modtest::ViewBytes(db);
    GuardedBuffer id(8), data(16), info(4);
    const std::string saved = name.path + ".saved";
    struct Call {
      const char* op;
      std::function<tERROR()> call;
    };
    const Call calls[] = {
        {"GetRecord", [&] { return db.Get(1, data.data()); }},
        {"UpdateRecord", [&] { return db.Put(2, data.data()); }},
        {"UpdateRecord", [&] { return db.Put(0x10, data.data()); }},
        {"DeleteRecord", [&] { return db.Del(3); }},
        {"EnumRecords",
         [&] {
           return db.M<TavoEnumRecordsFn>(TAVO_METHOD_ENUM_RECORDS)(db.obj, 0, id.data(),
                                                                    data.data());
         }},
        {"GetDBInfo",
         [&] {
           return db.Info(reinterpret_cast<uint32_t*>(info.data()), nullptr,
                          reinterpret_cast<uint32_t*>(info.data()));
         }},
        {"ClearDatabase", [&] { return db.Clear(); }},
        {"Save", [&] { return db.Save(saved); }},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.op);
      host.log.Clear();
      EXPECT_EQ(call.call(), errFAILURE);
      EXPECT_TRUE(
          host.log.ContainsAt(300, std::string("tavo\t") + call.op + ": " + c.field + " is "))
          << host.log.Dump();
      EXPECT_FALSE(host.log.Contains("exception handled")) << host.log.Dump();
      EXPECT_TRUE(id.Intact() && data.Intact() && info.Intact());
      EXPECT_EQ(modtest::ViewBytes(db), before);
    }
    struct stat st;
    EXPECT_NE(stat(saved.c_str(), &st), 0);  // no file claims to hold this region
  }
  // The object's own header back in place: everything works again.
  *db.header() = good;
  tavo::Store32(db.Cluster(0), 3);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(db.Get(1, out.data()), 0);
  EXPECT_EQ(out, db.Pattern(1));
  EXPECT_EQ(db.Ids(), (std::vector<uint64_t>{1, 2, 3, 0x4000000000000001ull}));
  EXPECT_GE(db.Save(name.path + ".saved"), 0);
  EXPECT_EQ(db.Clear(), 0);
}

// Growth by another object is no change of shape: the second object maps
// the larger region and goes on.
TEST_F(Shape, GrowthByAnotherObjectKeepsTheShape) {
  Db other = host.Object(name.path);
  ASSERT_EQ(other.InitNew(16, 0x4000), 0);
  for (uint64_t k = 0; k <= 127; ++k)
    ASSERT_EQ(other.PutPattern(0x8000000000000000ull | k << 54), 0);
  ASSERT_GT(other.header()->dwClusters, 4u);
  ASSERT_NE(db.data()->dwMappedSize, other.header()->dwDatabaseSize);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(db.Get(0x8000000000000000ull | 5ull << 54, out.data()), 0);
  EXPECT_EQ(out, db.Pattern(0x8000000000000000ull | 5ull << 54));
  EXPECT_EQ(db.Ids().size(), 4u + 128u);
}

// The region's memory object cut short under the attached object: the first
// touch of a page beyond its end faults. Run in a child: unguarded, that
// fault ends the process.
TEST_F(Shape, ARegionShrunkUnderTheObjectIsAHandledFaultInEveryMethod) {
  for (off_t size : {off_t{0}, off_t{4096}}) {
    SCOPED_TRACE(size);
    modtest::ScratchName other;
    Db db = host.Object(other.path);
    ASSERT_EQ(db.InitNew(16, 0x4000), 0);
    ASSERT_EQ(db.PutPattern(2), 0);
    int rc = testsupport::RunChild([&] {
      if (truncate(modtest::ShmPath(db).c_str(), size) != 0) return 90;
      uint8_t data[16] = {};
      uint64_t id = 0;
      uint32_t info = 0;
      struct Call {
        const char* op;
        std::function<tERROR()> call;
        bool touchesHeaderOnly;
      };
      const Call calls[] = {
          {"ClearDatabase", [&] { return db.Clear(); }, false},
          {"GetRecord", [&] { return db.Get(1, data); }, false},
          {"UpdateRecord", [&] { return db.Put(0x20, data); }, false},
          {"DeleteRecord", [&] { return db.Del(2); }, false},
          {"EnumRecords", [&] { return db.Enum(0, &id, data); }, false},
          {"GetDBInfo", [&] { return db.Info(&info, nullptr, nullptr); }, true},
          {"Save", [&] { return db.Save(other.path + ".saved"); }, false},
      };
      int failures = 0;
      for (const Call& c : calls) {
        if (size > 0 && c.touchesHeaderOnly) continue;  // the header page is still there
        host.log.Clear();
        tERROR e = c.call();
        bool traced = host.log.ContainsAt(
            300, std::string("tavo\t") + c.op + ": exception handled 0xC0000006");
        if (e != errFAILURE || !traced) {
          std::fprintf(stderr, "%s: 0x%08X\n%s", c.op, static_cast<uint32_t>(e),
                       host.log.Dump().c_str());
          ++failures;
        }
      }
      return failures;
    });
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
