// The frame every method runs in, seen from outside: a close of an object
// attached to nothing waits for no lock, failures of the record methods
// leave a last error while plain answers (not found) leave it alone, and a
// method refused while the lock is held elsewhere says so.
#include <functional>
#include <string>

#include "module/fixture.h"

namespace {

std::string LastError(const modtest::Db& db) { return dv_object_last_error(db.obj); }

// Another process holds the lock of the database of that file until
// released; without a file, the attach lock.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::string& file = "") {
    pid_ = testsupport::Spawn([this, file] {
      modtest::ModuleHost mh;
      modtest::Db db = mh.Object(file);
      if (!file.empty() && db.InitNew(16, 0x2000) != 0) return 3;
      modtest::HeldLock lock(db);
      if (lock.result() < 0) return 1;
      held_.Open();
      return release_.WaitOpen() ? 0 : 2;
    });
    ok_ = held_.WaitOpen();
  }
  ~LockHeldElsewhere() { Release(); }
  bool ok() const { return ok_; }
  int Release() {
    if (pid_ < 0) return status_;
    release_.Open();
    status_ = testsupport::Wait(pid_);
    pid_ = -1;
    return status_;
  }

 private:
  testsupport::Gate held_, release_;
  int pid_ = -1;
  int status_ = -1;
  bool ok_ = false;
};

TEST(MethodFrame, CloseOfAnObjectAttachedToNothingTakesNoLock) {
  modtest::ModuleHost mh;
  LockHeldElsewhere other;
  ASSERT_TRUE(other.ok());
  modtest::Db db = mh.Object();
  // With the lock asked for, the close would wait out its 30 s and trace
  // the failed lock; attached to nothing it has nothing to guard.
  EXPECT_EQ(dv_object_close(db.obj), 0);
  db.obj = nullptr;
  EXPECT_FALSE(mh.log.Contains("Syncronisation failed")) << mh.log.Dump();
  EXPECT_EQ(other.Release(), 0);
}

TEST(MethodFrame, ALockHeldElsewhereFailsTheRecordMethodWithItsReason) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object(dir.file("held.tavo"));
  ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  LockHeldElsewhere other(dir.file("held.tavo"));
  ASSERT_TRUE(other.ok());
  uint8_t data[16] = {};
  const tERROR e = db.Put(1, data);
  EXPECT_EQ(e, errDV_TIMEOUT);
  EXPECT_EQ(dv_object_last_result(db.obj), e);
  EXPECT_EQ(LastError(db), "cannot store a record in " + dir.file("held.tavo") +
                               ": the database stayed locked by another holder");
  EXPECT_TRUE(mh.log.Contains("tavo\tSyncronisation failed with errDV_TIMEOUT")) << mh.log.Dump();
}

TEST(MethodFrame, RecordMethodsFailWithAReasonAndAnswerNotFoundWithout) {
  testsupport::ScratchDir dir;
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  uint8_t data[16] = {};
  uint64_t id = 0;
  struct Call {
    const char* op;
    std::function<tERROR()> call;
  };
  const Call calls[] = {
      {"read a record of", [&] { return db.Get(1, data); }},
      {"store a record in", [&] { return db.Put(1, data); }},
      {"delete a record of", [&] { return db.Del(1); }},
      {"read the shape of", [&] { return db.Info(nullptr, nullptr, nullptr); }},
      {"enumerate the records of", [&] { return db.Enum(0, &id, data); }},
      {"clear", [&] { return db.Clear(); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(c.call(), errNOT_INITIALIZED);
    EXPECT_EQ(dv_object_last_result(db.obj), errNOT_INITIALIZED);
    EXPECT_EQ(LastError(db),
              std::string("cannot ") + c.op + " the database: no database is attached");
  }

  ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  const std::string before = LastError(db);
  EXPECT_EQ(db.Get(77, data), errNOT_FOUND);
  EXPECT_EQ(db.Del(77), errNOT_FOUND);
  EXPECT_EQ(db.Enum(0, &id, data), errNOT_FOUND);
  EXPECT_EQ(LastError(db), before);
  EXPECT_EQ(dv_object_last_result(db.obj), errNOT_INITIALIZED);
}

}  // namespace
