// Saves and loads whose platform calls fail: the previous file stays byte
// for byte, no temporary file is left, the lock is given back, and the
// same save succeeds once the platform does. Also saving over a file
// without write permission.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"
#include "support/os_faults.h"
#include "tavo/core/trace.h"

namespace {

using testsupport::OsCall;
using testsupport::ScopedOsFault;

constexpr uint32_t kENOSPC = 28;
constexpr uint32_t kEIO = 5;

// Another process's record method gets the lock at once: nothing leaked it.
bool LockIsFree() {
  return testsupport::RunChild([] {
           modtest::ModuleHost other;
           modtest::Db db = other.Object();
           std::vector<uint8_t> out(16);
           return db.Get(1, out.data()) == errNOT_INITIALIZED ? 0 : 1;
         }) == 0;
}

struct SaveFault {
  const char* name;
  OsCall call;
  uint32_t err;
  int skip;  // calls of that kind that still succeed first
  const char* trace;
};
std::ostream& operator<<(std::ostream& os, const SaveFault& f) { return os << f.name; }

class SaveFails : public testing::TestWithParam<SaveFault> {
 protected:
  void SetUp() override {
    // The previous file: the golden one, loaded and given more records.
    old = image::GoldenFixture("checksum.hex");
    testsupport::WriteFileBytes(path, old);
    ASSERT_EQ(db.Load(path), 0);
    for (uint64_t id = 0x100; id < 0x140; ++id) ASSERT_GE(db.PutPattern(id << 52), 0);
    // A fault in a later write needs a body that takes several large ones.
    if (GetParam().call == OsCall::kWriteFile && GetParam().skip > 0) {
      for (uint64_t k = 1; k <= 20000; ++k) ASSERT_GE(db.PutPattern(k * 0x9E3779B97F4A7C15ull), 0);
    }
  }

  testsupport::ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  image::Bytes old;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object("", FLAG_CHECKSUM | FLAG_SCRAMBLE);
};

TEST_P(SaveFails, LeavesThePreviousFileWhole) {
  const SaveFault& f = GetParam();
  const std::vector<uint64_t> ids = db.Ids();
  mh.log.Clear();
  {
    ScopedOsFault fault(f.call, f.err, f.skip, 1);
    EXPECT_EQ(db.Save(path), errFAILURE);
    EXPECT_EQ(fault.hits(), 1);
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s0x%08X", f.trace, f.err);
  EXPECT_TRUE(mh.log.ContainsAt(300, text)) << text << "\n" << mh.log.Dump();
  EXPECT_EQ(testsupport::ReadFileBytes(path), old);
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
  EXPECT_TRUE(LockIsFree());
  // The object keeps its database; the next save goes through.
  EXPECT_EQ(db.Ids(), ids);
  ASSERT_GE(db.Save(path), 0) << mh.log.Dump();
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
  db.Close();
  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0);
  EXPECT_EQ(back.Ids(), ids);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SaveFails,
    testing::Values(SaveFault{"CreateReplacement", OsCall::kCreateReplacement, kENOSPC, 0,
                              "tavo\tSave: CreateFile failed with error="},
                    SaveFault{"HeaderWrite", OsCall::kWriteFile, kENOSPC, 0,
                              "tavo\tSave: WriteFile failed with error="},
                    SaveFault{"SecondWrite", OsCall::kWriteFile, kENOSPC, 1,
                              "tavo\tSave: WriteFile failed with error="},
                    SaveFault{"LaterWrite", OsCall::kWriteFile, kENOSPC, 5,
                              "tavo\tSave: WriteFile failed with error="},
                    SaveFault{"CommitReplacement", OsCall::kCommitReplacement, kEIO, 0,
                              "tavo\tSave: WriteFile failed with error="},
                    SaveFault{"FlushView", OsCall::kFlushView, kEIO, 0,
                              "tavo\tSave: FlushViewOfFile failed with error="}),
    [](const auto& info) { return std::string(info.param.name); });

// A region cut short under the view: the save faults inside its guard,
// after the new file was begun or before; the old one stays, the lock goes.
TEST(SaveFaults, ViewCutShortLeavesThePreviousFile) {
  for (off_t keep : {off_t{0}, off_t{4096}}) {
    SCOPED_TRACE(keep);
    testsupport::ScratchDir dir;
    modtest::ModuleHost mh;
    const std::string path = dir.file("db.tavo");
    testsupport::WriteFileBytes(path, "the previous file");
    modtest::Db db = mh.Object(dir.file("region.tavo"), FLAG_CHECKSUM | FLAG_SCRAMBLE);
    ASSERT_EQ(db.InitNew(16, 0x4000), 0);
    ASSERT_GE(db.PutPattern(1), 0);
    ASSERT_EQ(truncate(modtest::ShmPath(db).c_str(), keep), 0);
    mh.log.Clear();
    EXPECT_EQ(db.Save(path), errFAILURE);
    EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tSave: exception handled 0xC0000006"))
        << mh.log.Dump();
    EXPECT_EQ(testsupport::ReadFileBytes(path), "the previous file");
    EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
    EXPECT_TRUE(LockIsFree());
  }
}

// The host cannot give the cluster buffer: errNO_MEMORY without a trace,
// and the half-begun file is discarded.
TEST(SaveFaults, NoMemoryForTheClusterBuffer) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  testsupport::WriteFileBytes(path, "the previous file");
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  ASSERT_GE(db.PutPattern(1), 0);
  const DvSystemMethods* real = db.obj->sys;
  DvSystemMethods failing = *real;
  failing.AllocMemory = [](hOBJECT, void** out, uint32_t) -> tERROR {
    *out = nullptr;
    return errDV_NO_MEMORY;
  };
  db.obj->sys = &failing;
  mh.log.Clear();
  EXPECT_EQ(db.Save(path), errNO_MEMORY);
  db.obj->sys = real;
  for (const auto& [level, line] : mh.log.lines) EXPECT_NE(level, 300u) << line;
  EXPECT_EQ(testsupport::ReadFileBytes(path), "the previous file");
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
  EXPECT_TRUE(LockIsFree());
  EXPECT_GE(db.Save(path), 0);
}

// A file the user made read-only stays protected: the save refuses it,
// names it, and leaves it as it was; once the user allows writing, the save
// replaces it and keeps its mode exactly. Root passes permission checks, so
// the owner's write bit decides for root too.
TEST(SaveOverReadOnlyFile, IsRefusedAndNamedThenKeepsTheModeExactly) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  testsupport::WriteFileBytes(path, "old content");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  ASSERT_GE(db.PutPattern(3), 0);
  EXPECT_EQ(db.Save(path), errFAILURE);
  EXPECT_EQ(std::string(dv_object_last_error(db.obj)), "cannot save " + path + ": " + std::strerror(EACCES));
  EXPECT_EQ(testsupport::ReadFileBytes(path), "old content");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});

  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_GE(db.Save(path), 0) << mh.log.Dump();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"db.tavo"});
  db.Close();
  modtest::Db back = mh.Object();
  ASSERT_EQ(back.Load(path), 0);
  EXPECT_EQ(back.Ids(), std::vector<uint64_t>{3});
}

// Reads that come short part-way: the load fails, lets its region go and
// leaves the file alone. The golden file comes in two reads (its header,
// then its body); one of 30 000 records takes several for its body.
TEST(LoadFails, ShortReadDetachesAndLeavesTheFile) {
  testsupport::ScratchDir dir;
  const std::string large = dir.file("large.tavo");
  {
    modtest::ModuleHost mh;
    modtest::Db db = mh.Object("", FLAG_CHECKSUM | FLAG_SCRAMBLE);
    ASSERT_EQ(db.InitNew(image::kGoldenDataSize, 0x100000), 0);
    for (uint64_t k = 1; k <= 30000; ++k) ASSERT_GE(db.PutPattern(k * 0x9E3779B97F4A7C15ull), 0);
    ASSERT_GE(db.Save(large), 0);
  }
  const std::string golden = dir.file("db.tavo");
  testsupport::WriteFileBytes(golden, image::GoldenFixture("scrambled.hex"));
  struct Case {
    const std::string& path;
    int skip;
  };
  modtest::ModuleHost mh;
  for (uint16_t maxLevel : {uint16_t{0xFFFF}, uint16_t{tavo::kTraceProgress}}) {
    dv_host_set_default_trace_levels(mh.host, 1, maxLevel);
    for (const Case& c :
         {Case{golden, 0}, Case{golden, 1}, Case{large, 1}, Case{large, 3}, Case{large, 6}}) {
      SCOPED_TRACE(testing::Message() << c.path << " skip " << c.skip << " max level " << maxLevel);
      const image::Bytes file = testsupport::ReadFileBytes(c.path);
      modtest::Db db = mh.Object(c.path, FLAG_SAVE_ON_CLOSE);
      mh.log.Clear();
      {
        ScopedOsFault fault(OsCall::kReadFile, kEIO, c.skip, 1);
        EXPECT_EQ(db.Load(c.path), errFAILURE);
        EXPECT_EQ(fault.hits(), 1);
      }
      EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tLoad: ReadFile failed with error=0x00000005"))
          << mh.log.Dump();
      EXPECT_EQ(db.header(), nullptr);
      db.Close();
      EXPECT_EQ(testsupport::ReadFileBytes(c.path), file);
    }
  }
  EXPECT_TRUE(LockIsFree());
}

// The region cut short under a load that is reading into it: the fault is
// caught, traced, the half-built region let go and the file left; the
// staging buffer goes back too (the sanitizer build would see a leak).
modtest::Db* g_loading = nullptr;
int g_reads = 0;
tavo::platform::OsResult (*g_realRead)(tavo::platform::File*, void*, uint32_t, uint32_t*) = nullptr;

tavo::platform::OsResult CutRegionThenRead(tavo::platform::File* f, void* buf, uint32_t len,
                                           uint32_t* count) {
  // A region being loaded has its building name until it is whole.
  if (++g_reads == 2) (void)truncate((modtest::ShmPath(*g_loading) + ".building").c_str(), 0);
  return g_realRead(f, buf, len, count);
}

TEST(LoadFails, RegionCutShortWhileReadingIsCaught) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  const image::Bytes file = image::GoldenFixture("scrambled.hex");
  testsupport::WriteFileBytes(path, file);
  modtest::Db db = mh.Object();
  g_loading = &db;
  g_reads = 0;
  g_realRead = tavo::platform::os().ReadFile;
  tavo::platform::os().ReadFile = CutRegionThenRead;
  const tERROR e = db.Load(path);
  tavo::platform::os().ReadFile = g_realRead;
  EXPECT_EQ(e, errFAILURE);
  EXPECT_GE(g_reads, 2);
  EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tLoad: exception handled 0xC0000006")) << mh.log.Dump();
  EXPECT_EQ(db.header(), nullptr);
  EXPECT_EQ(testsupport::ReadFileBytes(path), file);
  EXPECT_TRUE(LockIsFree());
}

TEST(LoadFails, FileThatCannotBeOpened) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  mh.log.Clear();
  EXPECT_EQ(db.Load(dir.file("absent.tavo")), errFAILURE);
  EXPECT_TRUE(mh.log.ContainsAt(300, "tavo\tLoad: CreateFile failed with error=0x00000002"))
      << mh.log.Dump();
  EXPECT_EQ(db.header(), nullptr);
  EXPECT_EQ(db.data()->szFileName, dir.file("absent.tavo"));
}

}  // namespace
