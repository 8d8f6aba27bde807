// Durability and failure at the level of single system calls: a power cut
// after any system call of a save leaves the previous file or the new one,
// and once Save has returned, the new one; and every system call of Save,
// Load, InitNew and a growth made to fail in turn leaves the previous file
// byte for byte, the region whole and nothing behind in the user's
// directory.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "module/every_call_fails.h"
#include "module/fixture.h"
#include "support/syscall_faults.h"

namespace {

using failtest::All;
using failtest::Entries;
using failtest::EveryCallFails;
using failtest::FailEachCallInTurn;
using failtest::Records;
using failtest::UserDir;

using testsupport::NthSyscallFails;
using testsupport::PowerCutModel;
using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using testsupport::SyscallWatch;

// The records a file loads to in a fresh object, or nothing (with the
// result in *result) when it does not load.
Records LoadedFrom(const std::string& path, tERROR* result) {
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  *result = db.Load(path);
  return *result >= 0 ? All(db) : Records{};
}

// Cuts the power before every system call: each cut's directory goes to
// its own folder under 'into'.
class CutBeforeEveryCall : public SyscallWatch {
 public:
  CutBeforeEveryCall(const PowerCutModel& model, std::string into)
      : model_(model), into_(std::move(into)) {}
  std::vector<std::string> cuts;

 protected:
  bool Before(int n, const char*) override {
    std::string at = into_ + "/cut" + std::to_string(n);
    mkdir(at.c_str(), 0700);
    model_.CutPower(at);
    cuts.push_back(at);
    return false;
  }

 private:
  const PowerCutModel& model_;
  std::string into_;
};

TEST(PowerCut, ASaveLastsOnceItReturnsAndACutInsideItLeavesTheOldFileOrTheNew) {
  ScratchDir dir, cuts;
  const std::string path = dir.file("db.tavo");
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.InitNew(16, 0x8000), 0);
  for (uint64_t k = 1; k <= 40; ++k) ASSERT_GE(db.PutPattern(k << 56 | k), 0);
  ASSERT_EQ(db.Save(path), 0);
  const std::string oldBytes = ReadFileBytes(path);
  const Records oldRecords = All(db);
  for (uint64_t k = 1; k <= 40; k += 2) ASSERT_GE(db.PutPattern(k << 56 | k, 7), 0);
  for (uint64_t k = 41; k <= 60; ++k) ASSERT_GE(db.PutPattern(k << 56 | k), 0);
  const Records newRecords = All(db);

  std::vector<std::string> cutDirs;
  std::vector<const char*> calls;
  {
    PowerCutModel model(dir.path());
    {
      CutBeforeEveryCall watch(model, cuts.path());
      ASSERT_EQ(db.Save(path), 0);
      cutDirs = watch.cuts;
      calls = watch.names();
    }
    std::string after = cuts.path() + "/after";
    mkdir(after.c_str(), 0700);
    model.CutPower(after);
    cutDirs.push_back(after);
  }
  ASSERT_FALSE(calls.empty());
  const std::string newBytes = ReadFileBytes(path);
  ASSERT_NE(newBytes, oldBytes);

  for (size_t i = 0; i < cutDirs.size(); ++i) {
    const bool last = i + 1 == cutDirs.size();
    SCOPED_TRACE(last ? std::string("power cut after Save returned")
                      : "power cut before call " + std::to_string(i + 1) + " (" + calls[i] + ")");
    const std::string bytes = ReadFileBytes(cutDirs[i] + "/db.tavo");
    tERROR loaded = 0;
    const Records records = LoadedFrom(cutDirs[i] + "/db.tavo", &loaded);
    if (last) {
      EXPECT_EQ(bytes, newBytes);
      EXPECT_EQ(loaded, 0);
      EXPECT_TRUE(records == newRecords);
    } else {
      EXPECT_TRUE(bytes == oldBytes || bytes == newBytes) << bytes.size() << " bytes";
      EXPECT_EQ(loaded, 0);
      EXPECT_TRUE(records == oldRecords || records == newRecords);
    }
  }
}

TEST_F(EveryCallFails, SaveKeepsThePreviousFileTheRegionAndNoTemporary) {
  ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  ASSERT_EQ(db.InitNew(16, 0x8000), 0);
  for (uint64_t k = 1; k <= 30; ++k) ASSERT_GE(db.PutPattern(k << 57 | k), 0);
  ASSERT_EQ(db.Save(path), 0);
  const std::string oldBytes = ReadFileBytes(path);
  for (uint64_t k = 31; k <= 50; ++k) ASSERT_GE(db.PutPattern(k << 57 | k), 0);
  const Records records = All(db);
  const std::set<std::string> shm = Entries(UserDir());

  const int calls = FailEachCallInTurn(
      [&] { return db.Save(path); },
      [&](int, const char* call, tERROR) {
        EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"db.tavo"});
        EXPECT_TRUE(db.Sound());
        EXPECT_TRUE(All(db) == records);
        EXPECT_EQ(Added(shm, call), "");
        // The previous file, or the new one whole: a failure after the
        // rename (the directory's sync) cannot bring the old one back, and
        // a failure the save got past (a sweep, a close) leaves the new.
        if (ReadFileBytes(path) != oldBytes) {
          tERROR loaded = 0;
          EXPECT_TRUE(LoadedFrom(path, &loaded) == records) << "neither the previous file nor the new";
          testsupport::WriteFileBytes(path, oldBytes);
        }
      });
  EXPECT_GT(calls, 3);
}

TEST_F(EveryCallFails, LoadLeavesTheFileAndNoRegionOrAWholeOne) {
  ScratchDir dir;
  const std::string path = dir.file("db.tavo");
  Records records;
  {
    modtest::ModuleHost mh;
    modtest::Db db = mh.Object();
    ASSERT_EQ(db.InitNew(16, 0x8000), 0);
    for (uint64_t k = 1; k <= 30; ++k) ASSERT_GE(db.PutPattern(k << 57 | k), 0);
    ASSERT_EQ(db.Save(path), 0);
    records = All(db);
  }
  const std::string bytes = ReadFileBytes(path);
  const std::set<std::string> shm = Entries(UserDir());
  modtest::ModuleHost mh;

  const int calls = FailEachCallInTurn(
      [&] {
        modtest::Db db = mh.Object();
        tERROR r = db.Load(path);
        if (r >= 0 && !(db.Sound() && All(db) == records)) return errFAILURE - 1;
        return r;
      },
      [&](int, const char* call, tERROR result) {
        EXPECT_NE(result, errFAILURE - 1) << "loaded, but not the file's records";
        EXPECT_TRUE(ReadFileBytes(path) == bytes) << "the file changed";
        EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"db.tavo"});
        EXPECT_EQ(Added(shm, call), "");
      });
  EXPECT_GT(calls, 3);
}

TEST_F(EveryCallFails, InitNewLeavesNoRegionOrAWholeOne) {
  ScratchDir dir;
  modtest::ModuleHost mh;
  mh.Object().Close();  // the lock object the host keeps
  const std::set<std::string> shm = Entries(UserDir());
  const int calls = FailEachCallInTurn(
      [&] {
        modtest::Db db = mh.Object();
        if (db.SetName(dir.file("db.tavo")) < 0) return errFAILURE - 1;
        tERROR r = db.InitNew(16, 0x8000);
        if (r >= 0 && (!db.Sound() || db.PutPattern(5) < 0)) return errFAILURE - 1;
        return r;
      },
      [&](int, const char* call, tERROR result) {
        EXPECT_NE(result, errFAILURE - 1) << "created, but not usable";
        EXPECT_EQ(Added(shm, call), "");
      });
  EXPECT_GT(calls, 3);
}

TEST_F(EveryCallFails, AGrowthKeepsEveryRecord) {
  ScratchDir dir;
  modtest::ModuleHost mh;
  mh.Object().Close();  // the lock object the host keeps
  const std::set<std::string> shm = Entries(UserDir());
  // Each round a fresh, full one-cluster database; only the insert that
  // doubles it runs with the fault.
  for (int n = 1;; ++n) {
    modtest::Db db = mh.Object();
    ASSERT_EQ(db.SetName(dir.file("grow.tavo")), 0);
    ASSERT_EQ(db.InitNew(16, 0x1000), 0);
    const uint32_t full = db.header()->RecordsPerCluster;
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < full; ++k) {
      ids.push_back(k << 40 | 1);
      ASSERT_GE(db.PutPattern(ids.back()), 0);
    }
    ASSERT_EQ(db.header()->dwClusters, 1u);
    tERROR result;
    const char* failed;
    {
      NthSyscallFails fault(n);
      result = db.PutPattern(1ull << 63);
      failed = fault.failed();
    }
    if (!failed) {
      ASSERT_GE(result, 0);
      EXPECT_GE(n, 3) << "a growth makes system calls";
      break;
    }
    SCOPED_TRACE("system call " + std::to_string(n) + " (" + failed + ") failed");
    EXPECT_TRUE(db.Sound());
    std::vector<uint8_t> data(16);
    for (uint64_t id : ids) {
      ASSERT_GE(db.Get(id, data.data()), 0) << std::hex << id;
      EXPECT_EQ(data, db.Pattern(id));
    }
    if (result >= 0) {
      ASSERT_GE(db.Get(1ull << 63, data.data()), 0);
      EXPECT_EQ(data, db.Pattern(1ull << 63));
    }
    // Growth keeps working once the system does.
    EXPECT_GE(db.PutPattern((1ull << 63) | 2), 0);
    EXPECT_TRUE(db.Sound());
    db.Close();
    EXPECT_EQ(Added(shm, failed), "");
  }
}

}  // namespace
