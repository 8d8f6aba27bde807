// The last error an object leaves when a method fails: the result and a
// message naming the operation, the path and the system's reason, from
// real read-only directories and from platform calls made to fail. Also
// the live-holder count of a file name, read without attaching.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "module/fixture.h"
#include "support/os_faults.h"

namespace {

using testsupport::OsCall;
using testsupport::ScopedOsFault;

// Linux errno values, to be injected as the error of a platform call. The message must end in the
// system's text for the same number, so a 28 put in at the bottom has to come out as "No space
// left on device" in the object's last error.
constexpr uint32_t kENOSPC = 28;
constexpr uint32_t kEACCES = 13;
constexpr uint32_t kEIO = 5;

// Copies the text, so a message kept from before a call can be compared after it. The pointer must
// not be null; an object that has not failed yet gives the empty string.
std::string LastError(const modtest::Db& db) { return dv_object_last_error(db.obj); }

TEST(LastError, NoneUntilAFailureAndASuccessKeepsIt) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  EXPECT_EQ(dv_object_last_result(db.obj), 0);
  EXPECT_EQ(LastError(db), "");
  const std::string missing = dir.file("missing.tavo");
  ASSERT_EQ(db.Load(missing), errFAILURE);
  EXPECT_EQ(dv_object_last_result(db.obj), errFAILURE);
  EXPECT_EQ(LastError(db), "cannot load " + missing + ": No such file or directory");
  // A success leaves the old message standing, so the last error says nothing about whether the
  // latest call worked; only that call's own result does.
  ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  EXPECT_EQ(LastError(db), "cannot load " + missing + ": No such file or directory");
}

// A reason noted by an earlier call that got past it (here planted, as a
// fallback inside a successful call leaves one) does not explain the next
// failure, whose own reason is implied by its result.
TEST(LastError, AMethodStartsWithoutAnEarlierCallsNote) {
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  // Points at a literal, so nothing has to be freed. Were the note still there when Get fails, it
  // would take the place of "no database is attached" in the message.
  db.data()->pszFailReason = "an earlier call's reason";
  uint8_t data[16];
  ASSERT_EQ(db.Get(1, data), errNOT_INITIALIZED);
  EXPECT_EQ(LastError(db), "cannot read a record of the database: no database is attached");
}

// As root every directory is writable: the child gives up root first, and
// takes temporary files where any user may.
int AsOtherUser(const std::function<int()>& fn) {
  // The work runs in a child because a process that has given up root cannot take it back, and the
  // later tests need it unchanged.
  return testsupport::RunChild([&] {
    if (geteuid() == 0) {
      // The group goes first: once the user is changed, the process may no longer change its
      // group. 90 lies apart from the small codes the callers return, so a failed switch is not
      // taken for a failed check.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
      setenv("TMPDIR", "/tmp", 1);
    }
    return fn();
  });
}

TEST(LastError, SaveIntoAReadOnlyDirectoryNamesThePathAndPermissionDenied) {
  testsupport::ScratchDir dir;
  // Read and search stay allowed, so the path still resolves, but no file can be created in the
  // directory.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const std::string path = dir.file("db.tavo");
  const std::string want = "cannot save " + path + ": Permission denied";
  EXPECT_EQ(AsOtherUser([&] {
              modtest::ModuleHost mh;
              modtest::Db db = mh.Object();
              // The parent gets back one number, so each step returns its own: 1 for the setup, 2
              // for Save's result, 3 for the stored result and 4 for the message.
              if (db.InitNew(16, 0x2000) != 0 || db.PutPattern(5) < 0) {
                std::fprintf(stderr, "%s\n%s", LastError(db).c_str(), mh.log.Dump().c_str());
                return 1;
              }
              if (db.Save(path) != errFAILURE) return 2;
              if (dv_object_last_result(db.obj) != errFAILURE) return 3;
              if (LastError(db) != want) {
                std::fprintf(stderr, "got \"%s\"\n", LastError(db).c_str());
                return 4;
              }
              return 0;
            }),
            0);
  chmod(dir.path().c_str(), 0700);
}

TEST(LastError, LoadFromAnUnreadableFileNamesThePathAndPermissionDenied) {
  testsupport::ScratchDir dir;
  // The other user must be able to pass through the directory; otherwise the refusal would come
  // from there and not from the file's own mode.
  chmod(dir.path().c_str(), 0755);
  const std::string path = dir.file("db.tavo");
  {
    modtest::ModuleHost mh;
    modtest::Db db = mh.Object();
    ASSERT_EQ(db.InitNew(16, 0x2000), 0);
    ASSERT_GE(db.Save(path), 0);
  }
  // Only the owner's write bit is left, so opening for reading fails for any user but root. It is
  // set after the save, which is what creates the file.
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  const std::string want = "cannot load " + path + ": Permission denied";
  EXPECT_EQ(AsOtherUser([&] {
              modtest::ModuleHost mh;
              modtest::Db db = mh.Object();
              if (db.Load(path) != errFAILURE) return 1;
              if (LastError(db) != want) {
                std::fprintf(stderr, "got \"%s\"\n", LastError(db).c_str());
                return 2;
              }
              return 0;
            }),
            0);
}

// One platform call made to fail during one operation. 'op' both picks the method to run and is
// the verb expected in the message, and 'reason' must be the system's text for 'err'. 'name'
// becomes the last part of the test's name, so it has to be unique and made of letters and digits.
struct Case {
  const char* name;
  OsCall call;
  uint32_t err;
  const char* op;  // "save", "load" or "initialize"
  const char* reason;
};
// Lets the test framework print a case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class FailingCall : public testing::TestWithParam<Case> {};

TEST_P(FailingCall, LeavesTheOperationThePathAndTheSystemsReason) {
  const Case& c = GetParam();
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("db.tavo");
  const std::string op = c.op;
  // InitNew takes no path, so its message can only name the file the object was given at creation.
  // Save and Load get the path as an argument, and their object starts without a name.
  modtest::Db db = mh.Object(op == "initialize" ? path : "");
  // The file to load is written before the fault is set, so the writer's own calls do not meet it.
  if (op == "load") {
    modtest::Db writer = mh.Object();
    ASSERT_EQ(writer.InitNew(16, 0x2000), 0);
    ASSERT_GE(writer.PutPattern(9), 0);
    ASSERT_GE(writer.Save(path), 0);
  }
  if (op == "save") {
    ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  }
  tERROR e = 0;
  {
    // The fault lives only for the call under test. The hit count proves the call was reached;
    // without it, a failure from elsewhere could pass for the wanted one.
    ScopedOsFault fault(c.call, c.err, 0, -1);
    e = op == "save" ? db.Save(path) : op == "load" ? db.Load(path) : db.InitNew(16, 0x2000);
    EXPECT_GT(fault.hits(), 0);
  }
  // The result may differ from case to case, so only its sign is fixed here; the object must then
  // have stored that very value.
  ASSERT_LT(e, 0);
  EXPECT_EQ(dv_object_last_result(db.obj), e);
  EXPECT_EQ(LastError(db), "cannot " + op + " " + path + ": " + c.reason) << mh.log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    LastError, FailingCall,
    testing::Values(
        Case{"SaveCreate", OsCall::kCreateReplacement, kENOSPC, "save", "No space left on device"},
        Case{"SaveWrite", OsCall::kWriteFile, kEIO, "save", "Input/output error"},
        Case{"SaveCommit", OsCall::kCommitReplacement, kEACCES, "save", "Permission denied"},
        Case{"LoadOpen", OsCall::kOpenFile, kEACCES, "load", "Permission denied"},
        Case{"LoadRead", OsCall::kReadFile, kEIO, "load", "Input/output error"},
        Case{"LoadCommit", OsCall::kCommitView, kENOSPC, "load", "No space left on device"},
        Case{"InitNewMapping", OsCall::kBuildRegion, kEACCES, "initialize", "Permission denied"},
        Case{"InitNewCommit", OsCall::kCommitView, kENOSPC, "initialize",
             "No space left on device"},
        Case{"InitNewView", OsCall::kMapView, kENOSPC, "initialize", "No space left on device"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Reasons of the module's own, where no system call failed.
TEST(LastError, RefusedFilesAndShapesSayWhy) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  const std::string junk = dir.file("junk.tavo");
  testsupport::WriteFileBytes(junk, std::string(200, 'x'));
  EXPECT_EQ(db.Load(junk), errBAD_SIGNATURE);
  EXPECT_EQ(LastError(db),
            "cannot load " + junk + ": not a database file (signature not recognized)");

  const std::string cut = dir.file("cut.tavo");
  {
    modtest::Db writer = mh.Object();
    ASSERT_EQ(writer.InitNew(16, 0x2000), 0);
    for (uint64_t id = 1; id < 40; ++id) ASSERT_GE(writer.PutPattern(id << 40), 0);
    ASSERT_GE(writer.Save(cut), 0);
  }
  std::string bytes = testsupport::ReadFileBytes(cut);
  // The start of the file is untouched, so the signature is accepted and the load fails only when
  // the bytes run out: errFAILURE, not errBAD_SIGNATURE.
  testsupport::WriteFileBytes(cut, bytes.substr(0, bytes.size() - 7));
  EXPECT_EQ(db.Load(cut), errFAILURE);
  EXPECT_EQ(LastError(db), "cannot load " + cut + ": the file ends before its contents do");

  modtest::Db named = mh.Object(dir.file("shape.tavo"));
  ASSERT_EQ(named.InitNew(16, 0x2000), 0);
  modtest::Db other = mh.Object(dir.file("shape.tavo"));
  // 'named' still holds the live database made with 16, and only that first argument differs here.
  EXPECT_EQ(other.InitNew(24, 0x2000), errOBJECT_ALREADY_EXISTS);
  EXPECT_EQ(LastError(other), "cannot initialize " + dir.file("shape.tavo") +
                                  ": a live database of that name has another shape");

  modtest::Db empty = mh.Object();
  EXPECT_EQ(empty.Save(dir.file("none.tavo")), errNOT_INITIALIZED);
  EXPECT_EQ(LastError(empty), "cannot save " + dir.file("none.tavo") + ": no database is attached");
}

// The host's reason reaches the object; the result is the module's.
TEST(LastError, AnObjectWhoseLockCannotBeMadeSaysWhy) {
  modtest::ModuleHost mh;
  // Creation and init are called one by one, not through the fixture, so that the bad scope is in
  // force for dv_object_init_done alone.
  hOBJECT obj = nullptr;
  ASSERT_EQ(dv_object_create(mh.host, IID_TAVO, &obj), 0);
  {
    testsupport::ScopedEnv scope("DOVRAL_SYNC_SCOPE", "a/b");  // no such lock name
    EXPECT_EQ(dv_object_init_done(obj), errINIT_FAILED);
  }
  EXPECT_EQ(dv_object_last_result(obj), errINIT_FAILED);
  EXPECT_STREQ(dv_object_last_error(obj),
               "cannot make the object's lock: sync object: DOVRAL_SYNC_SCOPE may not contain '/'");
  EXPECT_TRUE(mh.log.Contains("tavo\tObjectInitDone: Cannot init sync object."));
  // A failed init leaves the handle valid, as the last error was just read from it, and no Db owns
  // it here, so the test closes it.
  dv_object_close(obj);
}

uint32_t Holders(const modtest::Db& db) {
  // Starts from a value no count would have, so a property that writes nothing is not taken for 0
  // holders.
  uint32_t v = 0xFFFFFFFFu, size = 0;
  EXPECT_EQ(dv_property_get(db.obj, PROP_LIVE_HOLDERS, &v, 4, &size), 0);
  EXPECT_EQ(size, 4u);
  return v;
}

TEST(LiveHolders, CountsAttachedObjectsOfAllProcessesWithoutAttaching) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  const std::string path = dir.file("live.tavo");
  modtest::Db probe = mh.Object();
  EXPECT_EQ(Holders(probe), 0u);  // no name
  ASSERT_EQ(probe.SetName(path), 0);
  EXPECT_EQ(Holders(probe), 0u);  // nothing live

  modtest::Db a = mh.Object(path);
  ASSERT_EQ(a.InitNew(16, 0x2000), 0);
  EXPECT_EQ(Holders(probe), 1u);
  EXPECT_EQ(probe.header(), nullptr);  // reading attached nothing
  EXPECT_EQ(a.header()->dwClients, 1u);

  // 'attached' opens once the child holds the database, and 'done' keeps the child alive while the
  // counts are read. Without the second gate it could leave early and the 2 would be 1 again.
  testsupport::Gate attached, done;
  int pid = testsupport::Spawn([&] {
    modtest::ModuleHost other;
    modtest::Db b = other.Object(path);
    if (b.InitNew(16, 0x2000) != 0) return 1;
    attached.Open();
    return done.WaitOpen() ? 0 : 2;
  });
  ASSERT_TRUE(attached.WaitOpen());
  EXPECT_EQ(Holders(probe), 2u);
  EXPECT_EQ(a.header()->dwClients, 2u);
  done.Open();
  EXPECT_EQ(testsupport::Wait(pid), 0);
  // The count goes back down with each holder that leaves: 2 to 1 at the child's end, then to 0
  // when 'a' closes.
  EXPECT_EQ(Holders(probe), 1u);
  a.Close();
  EXPECT_EQ(Holders(probe), 0u);

  uint32_t v = 1;
  EXPECT_LT(dv_property_set(probe.obj, PROP_LIVE_HOLDERS, &v, 4, nullptr), 0);
  // Two bytes cannot take the four-byte count, and the call says so instead of cutting it.
  EXPECT_EQ(dv_property_get(probe.obj, PROP_LIVE_HOLDERS, &v, 2, nullptr), errBUFFER_SMALL);
}

}  // namespace
