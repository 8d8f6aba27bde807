// Cluster-full receivers that call other databases: two processes each
// keep filling a database that cannot grow, so every few inserts announce
// a full cluster; each one's receiver overwrites and deletes records of
// the other process's database and of a third one, the two in opposite
// orders. With a lock per database, receivers that wait for each other's
// database would deadlock until the 500 ms time-out; the message is sent
// under the attach lock only, so none may wait at all.
#include <sys/mman.h>

#include <chrono>
#include <string>

#include "module/fixture.h"

namespace {

using modtest::Db;
using Clock = std::chrono::steady_clock;

constexpr int kInserts = 20000;  // per process; one page holds 127 records
constexpr uint64_t kKept = 1000;  // IDs below this are only ever overwritten or deleted
constexpr uint32_t kPage = 0x1000;  // one page, no growth

struct Tally {
  uint32_t messages[2];
  uint32_t failures[2];
  int32_t firstFailure[2];
};

struct Receiver {
  Db* other;  // the other process's database
  Db* third;  // the database both receivers touch
  bool firstOther;
  uint32_t* messages;
  uint32_t* failures;
  int32_t* firstFailure;
  uint64_t n = 0;
};

void Note(Receiver* r, tERROR e) {
  if (e >= 0 || e == errNOT_FOUND) return;
  if ((*r->failures)++ == 0) *r->firstFailure = e;
}

void OnFull(void* ctx, hOBJECT, uint32_t, uint32_t, void*, uint32_t) {
  auto* r = static_cast<Receiver*>(ctx);
  ++*r->messages;
  uint8_t data[16] = {};
  const uint64_t id = 1 + (r->n++ % 60);
  Db* order[2] = {r->other, r->third};
  if (!r->firstOther) std::swap(order[0], order[1]);
  for (Db* db : order) {
    Note(r, db->Put(id, data));
    Note(r, db->Del(id + 60));
    Note(r, db->Put(id + 60, data));
  }
}

int Filler(const std::string& mine, const std::string& other, const std::string& third,
           int which, Tally* t, testsupport::Gate* ready, testsupport::Gate* go) {
  modtest::ModuleHost mh(1000, 1000);
  Db own = mh.Object(mine, 0, kPage);
  Db theirs = mh.Object(other, 0, kPage);
  Db both = mh.Object(third, 0, kPage);
  for (Db* db : {&own, &theirs, &both})
    if (db->InitNew(16, kPage) != 0) return 1;
  Receiver r{&theirs, &both, which == 0, &t->messages[which], &t->failures[which],
             &t->firstFailure[which]};
  dv_host_subscribe(mh.host, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL, OnFull, &r);
  ready->Open();
  if (!go->WaitOpen(30000)) return 2;
  uint8_t data[16] = {};
  for (int i = 0; i < kInserts; ++i) {
    const tERROR e = own.Put(kKept + uint64_t(which) * 100000 + i, data);
    if (e < 0) {
      if (t->failures[which]++ == 0) t->firstFailure[which] = e;
    }
  }
  return 0;
}

TEST(Receivers, CallingEachOthersDatabasesInOppositeOrdersNeverWaitOut) {
  testsupport::ScratchDir dir;
  const std::string x = dir.file("x.tavo"), y = dir.file("y.tavo"), z = dir.file("z.tavo");
  auto* t = static_cast<Tally*>(
      mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(t, MAP_FAILED);
  *t = Tally{};
  // The three databases live while the test holds them.
  modtest::ModuleHost mh(1000, 1000);
  Db hx = mh.Object(x, 0, kPage), hy = mh.Object(y, 0, kPage), hz = mh.Object(z, 0, kPage);
  uint8_t data[16] = {};
  for (Db* db : {&hx, &hy, &hz}) {
    ASSERT_EQ(db->InitNew(16, kPage), 0);
    for (uint64_t id = 1; id <= 120; ++id) ASSERT_GE(db->Put(id, data), 0);
  }
  testsupport::Gate ready[2], go;
  const auto t0 = Clock::now();
  const int a = testsupport::Spawn([&] { return Filler(x, y, z, 0, t, &ready[0], &go); });
  const int b = testsupport::Spawn([&] { return Filler(y, x, z, 1, t, &ready[1], &go); });
  ASSERT_TRUE(ready[0].WaitOpen(30000));
  ASSERT_TRUE(ready[1].WaitOpen(30000));
  go.Open();
  EXPECT_EQ(testsupport::Wait(a), 0);
  EXPECT_EQ(testsupport::Wait(b), 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    EXPECT_GE(t->messages[w], 20u);
    EXPECT_EQ(t->failures[w], 0u) << dv_error_name(t->firstFailure[w]);
  }
  std::printf("receivers: %u and %u messages, %.2f s\n", t->messages[0], t->messages[1], seconds);
  munmap(t, sizeof(Tally));
}

}  // namespace
