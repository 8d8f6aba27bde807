// EnumRecords starting from where the object's last answer lay: every call
// must still answer exactly what a walk of the counts from cluster 0
// answers at that moment, in any order of ordinals, with records moved by
// another process between calls, and over a region that breaks a count.
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "module/fixture.h"
#include "tavo/storage/control.h"

namespace {

using modtest::Db;

struct Answer {
  tERROR result = 0;
  uint64_t id = 0;
  std::vector<uint8_t> data;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << dv_error_name(a.result) << " id " << std::hex << a.id << std::dec << "}";
}

// What the walk from cluster 0 answers now, read straight from the view.
Answer Walk(const Db& db, uint32_t ordinal) {
  const tavo::DatabaseHeader* h = db.header();
  Answer a;
  uint32_t n = ordinal;
  for (uint32_t i = 0; i < h->dwClusters; ++i) {
    const uint32_t count = db.CountIn(i);
    if (count > h->RecordsPerCluster) return {errFAILURE, 0, {}};
    if (n < count) {
      const uint8_t* rec = db.Record(i, n);
      a.id = tavo::Load64(rec);
      a.data.assign(rec + 8, rec + 8 + h->dwRecordDataSize);
      return a;
    }
    n -= count;
  }
  return {errNOT_FOUND, 0, {}};
}

Answer Call(Db& db, uint32_t ordinal) {
  Answer a;
  a.data.assign(db.DataSize(), 0);
  a.result = db.Enum(ordinal, &a.id, a.data.data());
  if (a.result < 0) a = {a.result, 0, {}};
  return a;
}

// IDs whose top byte leaves some clusters empty and fills others.
std::vector<uint64_t> SomeIds(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> ids;
  while (ids.size() < n) {
    const uint64_t id = rng();
    if ((id >> 60) % 5 == 3) continue;  // a stripe of empty clusters
    ids.push_back(id);
  }
  return ids;
}

std::vector<uint32_t> Orders(const std::string& kind, uint32_t records, uint32_t seed) {
  std::vector<uint32_t> v;
  const uint32_t end = records + 3;  // a few past the end: errNOT_FOUND
  if (kind == "forward" || kind == "backward" || kind == "random") {
    for (uint32_t i = 0; i < end; ++i) v.push_back(i);
    if (kind == "backward") std::reverse(v.begin(), v.end());
    if (kind == "random") std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  } else if (kind == "strides") {  // forward, then jumps back and forth
    for (uint32_t i = 0; i < end; i += 7) v.push_back(i);
    for (uint32_t i = 0; i < 200; ++i) v.push_back((i * 2654435761u) % end);
    for (uint32_t i = end; i-- > 0;) v.push_back(i / 3);
  }
  return v;
}

class EnumCursor : public ::testing::Test {
 protected:
  modtest::ModuleHost mh{300, 300};
  modtest::ScratchName name;
};

TEST_F(EnumCursor, EveryOrderOfOrdinalsAnswersAsTheWalkFromClusterZero) {
  Db db = mh.Object(name.path, 0, 1u << 22);
  ASSERT_EQ(db.InitNew(16), 0);
  for (uint64_t id : SomeIds(3000, 1)) ASSERT_GE(db.PutPattern(id), 0);
  ASSERT_GT(db.header()->dwClusters, 16u);
  for (const char* kind : {"forward", "backward", "random", "strides"}) {
    SCOPED_TRACE(kind);
    int mismatches = 0;
    for (uint32_t ordinal : Orders(kind, 3000, 7)) {
      const Answer got = Call(db, ordinal);
      const Answer want = Walk(db, ordinal);
      if (!(got == want) && ++mismatches < 5)
        ADD_FAILURE() << "ordinal " << ordinal << ": " << got << " against " << want;
    }
    EXPECT_EQ(mismatches, 0);
  }
  // The enumeration changes no access stamp, whichever way it went.
  EXPECT_TRUE(db.Sound());
}

// A second process inserts, deletes and grows the region between this
// process's calls, also below the cluster of the last answer.
TEST_F(EnumCursor, RecordsMovedByAnotherProcessBetweenCalls) {
  Db db = mh.Object(name.path, 0, 1u << 22);
  ASSERT_EQ(db.InitNew(16, 4096), 0);
  const std::vector<uint64_t> ids = SomeIds(4000, 2);
  for (size_t i = 0; i < 1500; ++i) ASSERT_GE(db.PutPattern(ids[i]), 0);

  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const std::string file = name.path;
  const int pid = testsupport::Spawn([&] {
    modtest::ModuleHost ch(300, 300);
    Db other = ch.Object(file, 0, 1u << 22);
    if (other.InitNew(16, 4096) != 0) return 1;
    size_t next = 1500;
    std::mt19937 rng(3);
    for (char step; read(toChild[0], &step, 1) == 1 && step != 'q';) {
      // A few inserts (growth among them), a few deletes of old records.
      for (int k = 0; k < 40 && next < ids.size(); ++k)
        if (other.PutPattern(ids[next++]) < 0) return 2;
      for (int k = 0; k < 15; ++k) other.Del(ids[rng() % next]);
      if (write(toParent[1], "d", 1) != 1) return 3;
    }
    return 0;
  });
  auto changeElsewhere = [&] {
    char done = 0;
    ASSERT_EQ(write(toChild[1], "c", 1), 1);
    ASSERT_EQ(read(toParent[0], &done, 1), 1);
  };
  const uint32_t clustersBefore = db.header()->dwClusters;
  int mismatches = 0;
  std::mt19937 rng(4);
  for (int round = 0; round < 60; ++round) {
    // Forward a stretch, then a step back, then a random ordinal.
    const uint32_t from = static_cast<uint32_t>(rng() % 2000);
    for (uint32_t ordinal : {from, from + 1, from + 2, from + 40, from + 39, from / 2}) {
      const Answer got = Call(db, ordinal);
      const Answer want = Walk(db, ordinal);
      if (!(got == want) && ++mismatches < 5)
        ADD_FAILURE() << "round " << round << " ordinal " << ordinal << ": " << got << " against "
                      << want;
    }
    changeElsewhere();
  }
  ASSERT_EQ(write(toChild[1], "q", 1), 1);
  EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(db.header()->dwClusters, clustersBefore);  // growth happened between calls
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A cluster holding more than RecordsPerCluster: ordinals before it still
// answer, every one at or past it fails, whatever the order of the calls.
// The damage is there from the start, or appears part-way: beyond the last
// answer, or anywhere by a writer that raises the change count as every
// change of the module does. (Bytes changed behind the module's back,
// below the last answer and without the count, are outside what the
// cursor can see: it trusts the counts it passed while nothing moved.)
TEST_F(EnumCursor, ARegionThatBreaksACountAnswersAsTheWalk) {
  Db db = mh.Object(name.path, 0, 1u << 22);
  ASSERT_EQ(db.InitNew(16), 0);
  for (uint64_t id : SomeIds(2000, 5)) ASSERT_GE(db.PutPattern(id), 0);
  const tavo::DatabaseHeader* h = db.header();
  const uint32_t bad = h->dwClusters / 2;
  const uint32_t kept = db.CountIn(bad);
  uint32_t firstOfBad = 0;
  for (uint32_t i = 0; i < bad; ++i) firstOfBad += db.CountIn(i);
  enum class Damage { kFromTheStart, kBeyondTheLastAnswer, kWithTheChangeCount };
  int failures = 0;  // calls that met the damage, over all cases
  for (Damage damage :
       {Damage::kFromTheStart, Damage::kBeyondTheLastAnswer, Damage::kWithTheChangeCount}) {
    for (const char* kind : {"forward", "backward", "random", "strides"}) {
      SCOPED_TRACE(std::string(kind) + " damage " + std::to_string(static_cast<int>(damage)));
      tavo::Store32(db.Cluster(bad), kept);
      db.Enum(0, nullptr, nullptr);  // a cursor before the damage
      auto breakIt = [&] { tavo::Store32(db.Cluster(bad), h->RecordsPerCluster + 1); };
      if (damage == Damage::kFromTheStart) breakIt();
      const std::vector<uint32_t> order = Orders(kind, 2000, 11);
      bool broken = damage == Damage::kFromTheStart;
      int mismatches = 0;
      for (size_t k = 0; k < order.size(); ++k) {
        if (!broken && k >= order.size() / 3 &&
            (damage == Damage::kWithTheChangeCount || order[k - 1] < firstOfBad)) {
          breakIt();
          if (damage == Damage::kWithTheChangeCount) ++db.data()->pControl->qwChangeCount;
          broken = true;
        }
        const Answer got = Call(db, order[k]);
        const Answer want = Walk(db, order[k]);
        if (got.result == errFAILURE) ++failures;
        if (!(got == want) && ++mismatches < 5)
          ADD_FAILURE() << "ordinal " << order[k] << ": " << got << " against " << want;
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
  EXPECT_GT(failures, 1000);
  tavo::Store32(db.Cluster(bad), kept);
  EXPECT_TRUE(db.Sound());
}

}  // namespace
