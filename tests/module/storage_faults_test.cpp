// Failing platform calls in creation, attach, re-map and detach, each with
// its trace and last error; and processor faults caught by the guards.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "module/fixture.h"
#include "support/os_faults.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;
using modtest::ScratchName;
using testsupport::OsCall;
using testsupport::ScopedOsFault;

// Linux errno values in decimal. The traces print the same numbers as eight hex digits, so 28 is
// looked for as 0x0000001C and 36 as 0x00000024.
constexpr uint32_t kEIO = 5, kENOMEM = 12, kEACCES = 13, kEINVAL = 22, kENOSPC = 28,
                   kENAMETOOLONG = 36;

using Traces = std::vector<std::pair<uint32_t, std::string>>;

::testing::AssertionResult HasTraces(const testsupport::TraceLog& log, const Traces& want) {
  // The order of the wanted traces is not checked. The first one missing ends the search, and the
  // whole log goes into the failure message.
  for (const auto& [level, text] : want)
    if (!log.ContainsAt(level, text))
      return ::testing::AssertionFailure() << "no " << level << " \"" << text << "\" in\n"
                                           << log.Dump();
  return ::testing::AssertionSuccess();
}

// F_OK asks only whether the name exists, so the answer does not depend on the permissions of the
// object.
bool ShmExists(const Db& db) { return access(modtest::ShmPath(db).c_str(), F_OK) == 0; }

// The tests share one pattern: build objects through the host, put a ScopedOsFault in an inner
// block around the one call under test, then check the result, the trace and the state of the
// object once the block has ended and the platform call works again. The objects are locals of the
// test bodies, so they detach before the host and the name of the fixture go away.
class OsFaults : public testing::Test {
 protected:
  ModuleHost host;
  ScratchName name;
};

// Each case breaks one step of the creation, checks that the object and the system are as before,
// then creates again with the same object and no fault.
TEST_F(OsFaults, ACreationThatFailsLeavesNothingBehind) {
  struct Case {
    const char* what;
    OsCall call;
    uint32_t err;
    // How many calls fail; -1 fails them without end, for a step that the creation may reach more
    // than once.
    int times;
    // Chooses between a region under the fixture's name, which others could join, and a private
    // one with an empty name.
    bool named;
    Traces traces;
  };
  // The size in the first trace is the default region: 1048576 bytes of clusters plus a header
  // page of 4096 make 1052672. The "temp dir" case lists five traces because the same failure is
  // met first by the removal of old files and then by the making of the name, and is passed up
  // from there.
  const Case cases[] = {
      {"create",
       OsCall::kBuildRegion,
       kENOSPC,
       1,
       true,
       {{400, "tavo\tCreateMappedFile: CreateFileMapping with size 1052672 (28)"},
        {300, "tavo\tCreateMappedFile: CreateFileMapping failed with error=0x0000001C"},
        {300, "tavo\tCreate mapped file failed errFAILURE"}}},
      {"view",
       OsCall::kMapView,
       kENOMEM,
       1,
       true,
       {{300, "tavo\tCreateMappedFile: MapViewOfFile failed with error=0x0000000C"},
        {300, "tavo\tCreate mapped file failed errFAILURE"}}},
      {"commit",
       OsCall::kCommitView,
       kENOSPC,
       1,
       true,
       {{300, "tavo\tCreateMappedFile: VirtualAlloc failed with error=0x0000001C"},
        {300, "tavo\tCreate mapped file failed errFAILURE"}}},
      {"control block",
       OsCall::kMapControl,
       kENOSPC,
       1,
       true,
       {{300, "tavo\tCreateMappedFile: control block failed with error=0x0000001C"},
        {300, "tavo\tCreate mapped file failed errFAILURE"}}},
      {"private view",
       OsCall::kMapView,
       kENOMEM,
       1,
       false,
       {{300, "tavo\tCreateMappedFile: MapViewOfFile failed with error=0x0000000C"}}},
      {"temp dir",
       OsCall::kTempDirectory,
       kENAMETOOLONG,
       -1,
       true,
       {{300, "tavo\tRemoveTempFiles: GetTempFile failed with error=0x00000024"},
        {300, "tavo\tGetMappedFileName: GetTempFile failed with error=0x00000024"},
        {300, "tavo\tGetMappedFileName failed errFAILURE"},
        {300, "tavo\tCreateMappedFile: GetMappedFileName failed with error=0x80000040"},
        {300, "tavo\tCreate mapped file failed errFAILURE"}}},
      {"temp name",
       OsCall::kCreateUniqueTempFile,
       kEACCES,
       -1,
       false,
       {{300, "tavo\tGetMappedFileName: GetTempFileName failed with error=0x0000000D"},
        {300, "tavo\tCreate mapped file failed errFAILURE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.log.Clear();
    Db db = host.Object(c.named ? name.path : "");
    {
      ScopedOsFault fault(c.call, c.err, 0, c.times);
      EXPECT_EQ(db.InitNew(16), errFAILURE);
      // Without this check a case could pass although the creation failed for another reason,
      // before it reached the call.
      EXPECT_GE(fault.hits(), 1);
    }
    EXPECT_TRUE(HasTraces(host.log, c.traces));
    // Header, view and mapping must all be null again: the lookup below relies on this state to
    // answer errNOT_INITIALIZED instead of reading a view that is gone.
    EXPECT_EQ(db.header(), nullptr);
    EXPECT_EQ(db.data()->pMappingView, nullptr);
    EXPECT_EQ(db.data()->hMapping, nullptr);
    EXPECT_EQ(db.Get(1, nullptr), errNOT_INITIALIZED);
    if (c.named) {
      EXPECT_FALSE(ShmExists(db));
    }
    // No half-made region stays reachable: the next attempt starts afresh.
    host.log.Clear();
    ASSERT_EQ(db.InitNew(16), 0);
    // Exactly one client: the failed attempt has left no count behind that would keep the region
    // alive after its last real user.
    EXPECT_EQ(db.header()->dwClients, 1u);
    if (c.named) {
      // A named creation first tries to open an existing region. That this failed, in a log
      // cleared after the fault, shows the retry found nothing to join.
      EXPECT_TRUE(host.log.Contains("tavo\tOpen mapped (existing) file failed"));
    }
  }
}

TEST_F(OsFaults, ATemporaryDirectoryBeyondTheLimitIsAFailure) {
  std::string saved = std::getenv("TMPDIR");
  // 305 characters in all, of which the last component alone has 300.
  std::string longDir = "/tmp/" + std::string(300, 'x');
  setenv("TMPDIR", longDir.c_str(), 1);
  Db db = host.Object(name.path);
  // The result is only kept here and checked after TMPDIR is set back, so that a failing check
  // cannot leave the long path to later tests.
  tERROR e = db.InitNew(16);
  setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(e, errFAILURE);
  EXPECT_TRUE(HasTraces(
      host.log, {{300, "tavo\tGetMappedFileName: GetTempFile failed with error=0x00000024"}}));
  EXPECT_EQ(db.header(), nullptr);
}

// The count of clients in the header decides when a region ends, so an attach that fails halfway
// must neither add to it nor take from it.
TEST_F(OsFaults, AFailedAttachKeepsTheClientCountExact) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16), 0);
  ASSERT_EQ(a.PutPattern(77), 0);

  {
    // Only the small view of the header fails: the creation path then joins.
    host.log.Clear();
    Db b = host.Object(name.path);
    // Skips no call and fails one: the first view the attach asks for, which is that of the
    // header.
    ScopedOsFault fault(OsCall::kMapView, kENOMEM, 0, 1);
    EXPECT_EQ(b.InitNew(16), 0);
    EXPECT_TRUE(HasTraces(
        host.log, {{600, "tavo\tOpenMappedFile: MapViewOfFile failed with error=0x0000000C"},
                   {300, "tavo\tOpen mapped (existing) file failed errFAILURE"}}));
    // The object went through a failed open and then a join, yet is counted once: 1 for the first
    // object and 1 for this one.
    EXPECT_EQ(a.header()->dwClients, 2u);
    // Finding the record of the first object proves that the creation path joined the live region
    // and did not build a second one.
    EXPECT_EQ(b.Get(77, nullptr), 0);
  }
  EXPECT_EQ(a.header()->dwClients, 1u);

  {
    // Every view after the header's fails: the attach's full view, the
    // attach tried again once the build found the region live, and the
    // creation's own.
    host.log.Clear();
    Db b = host.Object(name.path);
    {
      // Lets the first view succeed and fails the rest without end, so the attach gets as far as
      // reading the header before it fails.
      ScopedOsFault fault(OsCall::kMapView, kENOMEM, 1, -1);
      EXPECT_EQ(b.InitNew(16), errFAILURE);
    }
    EXPECT_TRUE(HasTraces(
        host.log, {{300, "tavo\tOpenMappedFile: MapViewOfFile failed with error=0x0000000C"},
                   {300, "tavo\tCreateMappedFile: MapViewOfFile failed with error=0x0000000C"}}));
    EXPECT_EQ(b.header(), nullptr);
    // Checked while the failed object still exists; the same check after the block shows that its
    // destructor does not take off a count it never added.
    EXPECT_EQ(a.header()->dwClients, 1u);
    EXPECT_TRUE(ShmExists(a));
  }
  EXPECT_EQ(a.header()->dwClients, 1u);
  EXPECT_EQ(a.Get(77, nullptr), 0);
}

// The growth of a full one-cluster region re-maps the view first. A view
// or pages the system has no memory for make the update evict instead,
// with the reason traced; any other failure of the re-map fails the update.
// Either way the old view stays the object's and usable.
TEST_F(OsFaults, AFailedRemapKeepsTheOldViewUsable) {
  enum Outcome { kGrows, kEvicts, kFails };
  struct Case {
    OsCall call;
    uint32_t err;
    int times;
    Outcome outcome;
    const char* trace;
  };
  // The size in the traces is that of two clusters: 4096 for the header page plus 2 * 4096 makes
  // 12288. A failed flush or unmap concerns the old view only, so it is traced and the growth goes
  // on.
  const Case cases[] = {
      {OsCall::kMapView, kENOMEM, -1, kEvicts,
       "tavo\tExpandDatabase: the database cannot grow to 12288 bytes (Cannot allocate memory): "
       "the oldest records of the full cluster are evicted instead"},
      {OsCall::kCommitView, kENOSPC, -1, kEvicts,
       "tavo\tExpandDatabase: the database cannot grow to 12288 bytes (No space left on device): "
       "the oldest records of the full cluster are evicted instead"},
      {OsCall::kMapView, kEINVAL, -1, kFails,
       "tavo\tExpandMappedFile: MapViewOfFile failed with error=0x00000016"},
      {OsCall::kFlushView, kEIO, 1, kGrows,
       "tavo\tExpandMappedFile: FlushViewOfFile failed with error=0x00000005"},
      {OsCall::kUnmapView, kEINVAL, 1, kGrows,
       "tavo\tExpandMappedFile: UnmapViewOfFile failed with error=0x00000016"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Db db = host.Object();
    ASSERT_EQ(db.InitNew(16, 0), 0);
    // 127 records fill the single cluster. Bit 63 alternates, so a split leaves 64 and 63 records,
    // and the next put needs exactly one doubling.
    for (uint64_t i = 0; i < 127; ++i) ASSERT_EQ(db.PutPattern((i % 2) << 63 | i), 0);
    uint8_t* oldView = db.data()->pMappingView;
    host.log.Clear();
    tERROR e;
    {
      ScopedOsFault fault(c.call, c.err, 0, c.times);
      e = db.PutPattern(0x4000);
      EXPECT_GE(fault.hits(), 1);
    }
    // An eviction for want of memory is traced at level 400, the other failures at level 300.
    EXPECT_TRUE(HasTraces(host.log, {{c.outcome == kEvicts ? 400u : 300u, c.trace}}));
    if (c.outcome == kGrows) {
      EXPECT_EQ(e, 0);
      EXPECT_EQ(db.header()->dwClusters, 2u);
      EXPECT_EQ(db.Get(0x4000, nullptr), 0);
      continue;
    }
    // The pointer, the header and both sizes must still be the old ones: 0x2000 is the header page
    // and one cluster. A half-done switch would show in one of them.
    EXPECT_EQ(db.data()->pMappingView, oldView);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(db.header()), oldView);
    EXPECT_EQ(db.data()->dwMappedSize, 0x2000u);
    EXPECT_EQ(db.header()->dwClusters, 1u);
    EXPECT_EQ(db.header()->dwDatabaseSize, 0x2000u);
    if (c.outcome == kEvicts) {
      EXPECT_EQ(e, 0);
      EXPECT_TRUE(host.log.ContainsAt(400, "discarded"));
      EXPECT_EQ(db.Get(0x4000, nullptr), 0);
      EXPECT_TRUE(db.Sound());
      continue;
    }
    EXPECT_EQ(e, errFAILURE);
    EXPECT_TRUE(HasTraces(host.log,
                          {{300, "tavo\tExpandDatabase: RemapViewOfFile failed with errFAILURE"}}));
    // The failed update must have no effect at all: the new ID is absent and each of the 127 old
    // records is still found.
    EXPECT_EQ(db.Get(0x4000, nullptr), errNOT_FOUND);
    for (uint64_t i = 0; i < 127; ++i) ASSERT_EQ(db.Get((i % 2) << 63 | i, nullptr), 0) << i;
    // The same put without the fault now doubles the region, so the failure left nothing behind
    // that blocks a later growth.
    EXPECT_EQ(db.PutPattern(0x4000), 0);
    EXPECT_EQ(db.header()->dwClusters, 2u);
    EXPECT_TRUE(db.Sound());
  }
}

// Another object grew the region; this one's re-map before its lookup fails.
TEST_F(OsFaults, AFailedRemapInARecordMethodIsReturned) {
  // Both errors end alike here. Even ENOMEM, for which a growing update evicts instead, is
  // returned to the caller of a lookup.
  for (auto [call, err, trace] :
       {std::tuple{OsCall::kMapView, kENOMEM,
                   "tavo\tExpandMappedFile: MapViewOfFile failed with error=0x0000000C"},
        std::tuple{OsCall::kMapView, kEINVAL,
                   "tavo\tExpandMappedFile: MapViewOfFile failed with error=0x00000016"}}) {
    SCOPED_TRACE(trace);
    ScratchName own;
    Db a = host.Object(own.path);
    Db b = host.Object(own.path);
    ASSERT_EQ(a.InitNew(16, 0), 0);
    ASSERT_EQ(b.InitNew(16, 0), 0);
    // 200 records do not fit the 127 of one cluster, so the first object must grow the region
    // while the second still maps 0x2000 bytes.
    for (uint64_t i = 0; i < 200; ++i) ASSERT_EQ(a.PutPattern((i % 4) << 62 | i), 0);
    ASSERT_GT(a.header()->dwDatabaseSize, 0x2000u);
    host.log.Clear();
    {
      ScopedOsFault fault(call, err);
      // The lookup notices that the region is larger than its view and re-maps before it searches,
      // which is where the fault strikes.
      EXPECT_EQ(b.Get(4, nullptr), errFAILURE);
    }
    EXPECT_TRUE(
        HasTraces(host.log, {{300, trace}, {300, "tavo\tRemapViewOfFile failed with errFAILURE"}}));
    EXPECT_EQ(b.data()->dwMappedSize, 0x2000u);
    uint32_t dbId = 0;
    EXPECT_EQ(b.Info(&dbId, nullptr, nullptr), 0);  // the header page is still there
    EXPECT_EQ(dbId, 7u);
    // The next call tries the re-map again by itself; the caller needs no new InitNew after the
    // failure.
    EXPECT_EQ(b.Get(4, nullptr), 0);
    EXPECT_EQ(b.data()->dwMappedSize, a.header()->dwDatabaseSize);
  }
}

// The pages of a region another object grew were taken by that object: a
// re-map to its size only maps them (each at its first touch), so it
// cannot fail for want of memory and takes no pages under the lock.
TEST_F(OsFaults, ARemapToTheSizeAnotherObjectGrewToTakesNoPages) {
  ScratchName own;
  Db a = host.Object(own.path);
  Db b = host.Object(own.path);
  ASSERT_EQ(a.InitNew(16, 0), 0);
  ASSERT_EQ(b.InitNew(16, 0), 0);
  // The top three bits cycle through 0 to 7, giving 75 records for each value. Four clusters would
  // have to hold 150 each, more than 127, so the region reaches eight.
  for (uint64_t i = 0; i < 600; ++i) ASSERT_EQ(a.PutPattern((i % 8) << 61 | i), 0);
  ASSERT_GE(a.header()->dwClusters, 8u);
  {
    ScopedOsFault fault(OsCall::kCommitView, kENOSPC);
    for (uint64_t i = 0; i < 600; ++i) ASSERT_EQ(b.Get((i % 8) << 61 | i, nullptr), 0) << i;
    // Successful lookups alone would not prove the point, since a failed commit might be
    // tolerated. No hit means that no pages were asked for.
    EXPECT_EQ(fault.hits(), 0);
  }
  EXPECT_EQ(b.data()->dwMappedSize, a.header()->dwDatabaseSize);
  EXPECT_TRUE(b.Sound());
}

TEST_F(OsFaults, AFailedFlushOrUnmapAtTheDetachIsTracedAndTheRegionEnds) {
  for (auto [call, err, trace] :
       {std::tuple{OsCall::kFlushView, kEIO,
                   "tavo\tCloseMappedFile: FlushViewOfFile failed with error=0x00000005"},
        std::tuple{OsCall::kUnmapView, kEINVAL,
                   "tavo\tCloseMappedFile: UnmapViewOfFile failed with error=0x00000016"}}) {
    SCOPED_TRACE(trace);
    host.log.Clear();
    Db db = host.Object(name.path);
    ASSERT_EQ(db.InitNew(16), 0);
    // Taken before the object is closed, for the check that follows the detach.
    std::string shm = modtest::ShmPath(db);
    {
      // The fault starts after the creation, so only the flush or unmap of the detach can meet it.
      ScopedOsFault fault(call, err);
      db.Close();
    }
    EXPECT_TRUE(HasTraces(host.log, {{300, trace}}));
    // The view could not be flushed or unmapped cleanly, but the last client still removes the
    // name of the region.
    EXPECT_NE(access(shm.c_str(), F_OK), 0);
  }
}

// A view whose shared object was cut short raises SIGBUS inside the guard.
TEST_F(OsFaults, AFaultInARecordMethodIsCaughtAndTheLockReleased) {
  Db a = host.Object(name.path);
  ASSERT_EQ(a.InitNew(16), 0);
  ASSERT_EQ(a.PutPattern(7), 0);
  // Pages of a mapping that lie wholly beyond the end of their object raise SIGBUS when touched.
  // The mapping itself stays, so the methods run into the fault in the middle of their work.
  ASSERT_EQ(truncate(modtest::ShmPath(a).c_str(), 0), 0);
  // From here the test itself must not read the view either.
  uint8_t payload[16] = {};

  struct Case {
    const char* text;
    std::function<tERROR()> call;
  };
  // The guard traces SIGBUS as 0xC0000006, under the name of the method that was running. The
  // calls run one after another on the same object, so each one also needs the lock the one before
  // it gave back.
  const Case cases[] = {
      {"tavo\tGetRecord: exception handled 0xC0000006", [&] { return a.Get(7, nullptr); }},
      {"tavo\tUpdateRecord: exception handled 0xC0000006", [&] { return a.Put(8, payload); }},
      {"tavo\tDeleteRecord: exception handled 0xC0000006", [&] { return a.Del(7); }},
      {"tavo\tEnumRecords: exception handled 0xC0000006",
       [&] { return a.Enum(0, nullptr, nullptr); }},
      {"tavo\tGetDBInfo: exception handled 0xC0000006",
       [&] {
         uint32_t id = 0;
         return a.Info(&id, nullptr, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host.log.Clear();
    EXPECT_EQ(c.call(), errFAILURE);
    EXPECT_TRUE(HasTraces(host.log, {{300, c.text}}));
  }
  // Another process takes the lock at once: every path released it.
  int rc = testsupport::RunChild([&] {
    Db other = host.Object();
    modtest::HeldLock lock(other, 500);
    if (lock.result() < 0) return 1;
    if (other.InitNew(16) != 0) return 2;
    return other.Get(1, nullptr) == errNOT_FOUND ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// The counterpart of the truncated object: here the pages exist but may not be read, which raises
// SIGSEGV and is traced as 0xC0000005.
TEST_F(OsFaults, AnInaccessibleViewIsAnAccessViolation) {
  Db db = host.Object();
  ASSERT_EQ(db.InitNew(16), 0);
  ASSERT_EQ(db.PutPattern(7), 0);
  // Address and size come from the object's own data, which lies outside the view and stays
  // readable while the view is not.
  uint8_t* view = db.data()->pMappingView;
  const uint32_t size = db.data()->dwMappedSize;
  ASSERT_EQ(mprotect(view, size, PROT_NONE), 0);
  EXPECT_EQ(db.Get(7, nullptr), errFAILURE);
  EXPECT_TRUE(HasTraces(host.log, {{300, "tavo\tGetRecord: exception handled 0xC0000005"}}));
  // With access restored the same lookup succeeds, so a caught fault neither detaches the object
  // nor harms the record.
  ASSERT_EQ(mprotect(view, size, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(db.Get(7, nullptr), 0);
}

}  // namespace
