// A doubling into a larger view, with every system call of it failed in
// turn: the view mapped beside the old one and its pages taken (before the
// lock, and again under it when that failed), the old view flushed and let
// go; and a holder that follows another's doubling to the larger view.
// After each failure the database is as it was, byte for byte, and usable,
// the failure is the call's result and the object's last error, or the
// doubling is refused for want of memory and the full cluster evicts
// instead, counted; nothing is left behind in the user's directory.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "module/every_call_fails.h"
#include "module/fixture.h"

namespace {

using failtest::Entries;
using failtest::EveryCallFails;
using failtest::UserDir;
using modtest::Db;

struct Shape {
  const char* what;
  uint32_t requested;  // the first size, so its clusters
};
const Shape kShapes[] = {{"one cluster", 0x1000}, {"64 clusters", 0x40000}};
const int kErrors[] = {EIO, ENOSPC};

// A call failed once (the doubling may try again and succeed), or a kind of
// call refused from then on (the try again meets it too).
enum class Fault { kOnce, kKeeps };
const Fault kFaults[] = {Fault::kOnce, Fault::kKeeps};

// Runs 'op' with the Nth system call failing as 'fault' says; the call
// that failed first, or null when the Nth never came.
template <class Op>
const char* UnderFault(Fault fault, int n, int err, Op op) {
  if (fault == Fault::kOnce) {
    testsupport::NthSyscallFails watch(n, err);
    op();
    return watch.failed();
  }
  testsupport::NthSyscallKeepsFailing watch(n, err);
  op();
  return watch.failed();
}

// The kth ID of cluster 0 of 'db': its index bits zero, the bit a doubling
// adds alternating, so one doubling leaves room in both halves.
uint64_t FirstClusterId(const Db& db, uint64_t k) {
  return (k & 1) << (63 - db.header()->dwIndexBits) | k << 8 | 1;
}

// Fills cluster 0 of 'db' to the brim; returns the IDs.
std::vector<uint64_t> FillFirstCluster(Db& db) {
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < db.header()->RecordsPerCluster; ++k) {
    ids.push_back(FirstClusterId(db, k));
    EXPECT_GE(db.PutPattern(ids.back()), 0);
  }
  return ids;
}

// Every ID of 'ids' holds its pattern, and 'db' is sound (judged through
// its view once its calls have brought the view up to the region's size).
void ExpectRecords(Db& db, const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> data(db.DataSize());
  for (uint64_t id : ids) {
    ASSERT_GE(db.Get(id, data.data()), 0) << std::hex << id;
    EXPECT_EQ(data, db.Pattern(id)) << std::hex << id;
  }
  EXPECT_TRUE(db.Sound());
}

std::string LastError(const Db& db) {
  const char* e = dv_object_last_error(db.obj);
  return e ? e : "";
}

class GrowthFails : public EveryCallFails {};

// The insert into the full cluster doubles the database; each round a
// fresh one, only that insert under the fault.
TEST_F(GrowthFails, ADoublingIntoALargerViewLeavesTheDatabaseAsItWasOrGrownWhole) {
  modtest::ModuleHost mh;
  mh.Object().Close();  // the lock object the host keeps
  const std::set<std::string> shm = Entries(UserDir());
  testsupport::ScratchDir dir;
  for (const Shape& shape : kShapes) {
    for (const int err : kErrors) {
     for (const Fault kind : kFaults) {
      SCOPED_TRACE(std::string(shape.what) + ", failing with " + std::strerror(err) +
                   (kind == Fault::kOnce ? ", once" : ", from then on"));
      int failures = 0, refusals = 0;
      for (int n = 1;; ++n) {
        Db db = mh.Object();
        ASSERT_EQ(db.SetName(dir.file("grow.tavo")), 0);
        ASSERT_EQ(db.InitNew(16, shape.requested), 0);
        const uint32_t clusters = db.header()->dwClusters;
        std::vector<uint64_t> ids = FillFirstCluster(db);
        const uint64_t added = FirstClusterId(db, db.header()->RecordsPerCluster);
        const uint32_t discardedBefore = db.GetU32(PROP_RECORDS_DISCARDED);
        const std::vector<uint8_t> before = modtest::ViewBytes(db);
        tERROR result = 0;
        const char* failed = UnderFault(kind, n, err, [&] { result = db.PutPattern(added); });
        if (!failed) {
          ASSERT_GE(result, 0);
          EXPECT_GE(n, 3) << "a doubling into a larger view makes system calls";
          break;
        }
        SCOPED_TRACE("system call " + std::to_string(n) + " (" + failed + ") failed");
        const uint32_t discarded = db.GetU32(PROP_RECORDS_DISCARDED) - discardedBefore;
        if (result < 0) {
          // Refused and said: the region is what it was, to the byte.
          ++failures;
          EXPECT_EQ(db.header()->dwClusters, clusters);
          EXPECT_TRUE(modtest::ViewBytes(db) == before) << "the region changed";
          EXPECT_NE(LastError(db).find(std::strerror(err)), std::string::npos) << LastError(db);
          EXPECT_EQ(discarded, 0u);
        } else if (db.header()->dwClusters == clusters) {
          // No memory for the doubling: the full cluster evicted instead,
          // and the eviction counted.
          ++refusals;
          EXPECT_EQ(err, ENOSPC) << "only a want of memory turns a doubling into an eviction";
          EXPECT_GT(discarded, 0u);
          std::vector<uint64_t> kept;
          std::vector<uint8_t> data(16);
          for (uint64_t id : ids)
            if (db.Get(id, data.data()) >= 0) kept.push_back(id);
          EXPECT_EQ(kept.size() + discarded, ids.size());
          ids = kept;
          ids.push_back(added);
        } else {
          // The failed call was one the doubling could do again (the view
          // prepared before the lock is made again under it): grown whole.
          EXPECT_EQ(db.header()->dwClusters, 2 * clusters);
          EXPECT_EQ(discarded, 0u);
          ids.push_back(added);
        }
        ExpectRecords(db, ids);
        // And it grows once the system lets it.
        if (db.header()->dwClusters == clusters && result < 0) {
          EXPECT_GE(db.PutPattern(added), 0) << LastError(db);
          EXPECT_EQ(db.header()->dwClusters, 2 * clusters);
          ids.push_back(added);
          ExpectRecords(db, ids);
        }
        db.Close();
        EXPECT_EQ(Added(shm, failed), "");
        if (HasFatalFailure()) return;
      }
      // A doubling that cannot map tries again under the lock; only a
      // refusal that lasts reaches the caller.
      if (kind == Fault::kKeeps) {
        EXPECT_GT(failures + refusals, 0) << "no failure reached the caller";
      }
     }
    }
  }
}

// One object doubles the region; another holder of it maps the larger view
// at its next call, with every system call of that failed in turn.
TEST_F(GrowthFails, AHolderFollowingAnothersDoublingKeepsItsViewUntilItCanMapTheNew) {
  modtest::ModuleHost mh;
  mh.Object().Close();
  const std::set<std::string> shm = Entries(UserDir());
  testsupport::ScratchDir dir;
  for (const Shape& shape : kShapes) {
   for (const Fault kind : kFaults) {
    SCOPED_TRACE(std::string(shape.what) + (kind == Fault::kOnce ? ", once" : ", from then on"));
    int failures = 0;
    for (int n = 1;; ++n) {
      Db grower = mh.Object(dir.file("follow.tavo"));
      Db follower = mh.Object(dir.file("follow.tavo"));
      ASSERT_EQ(grower.InitNew(16, shape.requested), 0);
      ASSERT_EQ(follower.InitNew(16), 0);
      const uint32_t clusters = grower.header()->dwClusters;
      std::vector<uint64_t> ids = FillFirstCluster(grower);
      const uint64_t added = FirstClusterId(grower, grower.header()->RecordsPerCluster);
      ASSERT_GE(grower.PutPattern(added), 0);
      ASSERT_EQ(grower.header()->dwClusters, 2 * clusters);
      ids.push_back(added);
      const uint32_t oldSize = follower.data()->dwMappedSize;
      ASSERT_LT(oldSize, grower.data()->dwMappedSize);
      std::vector<uint8_t> data(16);
      tERROR result = 0;
      const char* failed =
          UnderFault(kind, n, EIO, [&] { result = follower.Get(added, data.data()); });
      if (!failed) {
        ASSERT_EQ(result, 0);
        EXPECT_GE(n, 2) << "following a doubling maps a larger view";
        break;
      }
      SCOPED_TRACE("system call " + std::to_string(n) + " (" + failed + ") failed");
      if (result < 0) {
        ++failures;
        EXPECT_EQ(follower.data()->dwMappedSize, oldSize) << "the old view is the one it keeps";
        EXPECT_NE(LastError(follower).find(std::strerror(EIO)), std::string::npos)
            << LastError(follower);
      } else {
        EXPECT_EQ(data, follower.Pattern(added));
      }
      // Both serve every record, the follower once it can map the view.
      ExpectRecords(follower, ids);
      EXPECT_EQ(follower.data()->dwMappedSize, grower.data()->dwMappedSize);
      ExpectRecords(grower, ids);
      follower.Close();
      grower.Close();
      EXPECT_EQ(Added(shm, failed), "");
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(failures, 0) << "no failure reached the caller";
   }
  }
}

}  // namespace
