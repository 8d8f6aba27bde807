// Loaders of one file that race each other: a region is built where no one
// sees it and goes live whole, so a loader killed anywhere in its build is
// never joined and never blocks the others, who all end up on one region
// holding the whole file, and nothing of the dead builder stays behind.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "module/fixture.h"
#include "platform/named_objects.h"
#include "platform/platform.h"
#include "tavo/storage/crash_point.h"
#include "tavo/storage/mapping_name.h"

namespace {

#if defined(TAVO_TEST_SEAMS) && TAVO_TEST_SEAMS

constexpr int kKilled = 128 + 9;
constexpr uint64_t kRecords = 6000;

uint64_t Spread(uint64_t k) { return (k * 0x9E3779B97F4A7C15ull) | 1; }

// The entries of the user's object directory that belong to 'mapping'.
std::vector<std::string> ObjectsOf(const std::string& mapping) {
  std::string path;
  EXPECT_TRUE(tavo::platform::NamedObjectPath(tavo::platform::kRegionKind, mapping, &path).ok());
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string base = path.substr(path.rfind('/') + 1);
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(base, 0) == 0) found.emplace_back(e->d_name);
    closedir(d);
  }
  return found;
}

TEST(Builders, AKilledBuilderNeitherBlocksNorMisleadsTheOtherLoaders) {
  modtest::ModuleHost host;
  testsupport::ScratchDir dir;
  const std::string file = dir.file("shared.tavo");
  {
    modtest::Db src = host.Object("", FLAG_CHECKSUM | FLAG_SCRAMBLE);
    ASSERT_EQ(src.InitNew(16, 0x40000), 0);
    for (uint64_t k = 0; k < kRecords; ++k) ASSERT_GE(src.PutPattern(Spread(k)), 0);
    ASSERT_EQ(src.Save(file), 0);
  }
  char fold[64], mapping[64];
  ASSERT_EQ(tavo::MappingNameFor(file.c_str(), fold, mapping), tavo::MappingHash::kOk);

  // Where the builder dies: before its first read, inside the body, after
  // the digest, and holding the lock just after it went live.
  struct Point {
    const char* name;
    uint32_t pass;
  };
  const Point points[] = {{"load.created", 1}, {"load.cluster", 1},  {"load.cluster", 17},
                          {"load.cluster", 60}, {"load.verified", 1}, {"load.done", 1}};
  constexpr int kLoaders = 6;
  int killedInBuild = 0;
  for (int round = 0; round < 12; ++round) {
    const Point& p = points[round % (sizeof points / sizeof points[0])];
    SCOPED_TRACE(std::string(p.name) + " #" + std::to_string(p.pass));
    testsupport::Gate go;
    // The builder starts first; the others arrive while it builds.
    const int builder = testsupport::Spawn([&] {
      modtest::ModuleHost mh;
      modtest::Db b = mh.Object();
      tavo::seam::ArmCrashPoint(p.name, p.pass);
      go.Open();
      b.Load(file);
      return 3;  // it joined a region another built: the point was never reached
    });
    ASSERT_TRUE(go.WaitOpen());
    std::vector<int> loaders;
    testsupport::Gate done;
    for (int i = 0; i < kLoaders; ++i)
      loaders.push_back(testsupport::Spawn([&] {
        modtest::ModuleHost mh;
        modtest::Db l = mh.Object();
        // The builder goes first: with free cores a loader forked at once
        // can otherwise publish before the builder reaches its crash point.
        usleep(2000);
        if (l.Load(file) != 0) return 4;
        if (l.Ids().size() != kRecords) return 5;
        if (!l.Sound()) return 6;
        // Every loader stays until all have loaded, so all share one region.
        if (!done.WaitOpen(10000)) return 7;
        return 0;
      }));
    const int rc = testsupport::Wait(builder);
    EXPECT_TRUE(rc == kKilled || rc == 3) << rc;
    if (rc == kKilled && std::string(p.name) != "load.done") ++killedInBuild;
    // The loaders finish while the others still hold the region.
    done.Open();
    for (int pid : loaders) EXPECT_EQ(testsupport::Wait(pid), 0);
    // What a dead builder left under its building name has no holder, so
    // the sweep of dead regions (run at every attach) takes it; nothing
    // live may stay.
    tavo::platform::os().ReclaimDeadRegions();
    EXPECT_EQ(ObjectsOf(mapping), std::vector<std::string>{});
  }
  EXPECT_GT(killedInBuild, 0);
  std::printf("%d of 12 builders killed inside their build\n", killedInBuild);
}

// Creators of one name racing a killed creator: InitNew builds the empty
// region unseen as well.
TEST(Builders, AKilledCreatorNeitherBlocksNorMisleadsTheOthers) {
  modtest::ScratchName name;
  char fold[64], mapping[64];
  ASSERT_EQ(tavo::MappingNameFor(name.path.c_str(), fold, mapping), tavo::MappingHash::kOk);
  for (const char* point : {"initnew.created", "initnew.done"}) {
    SCOPED_TRACE(point);
    const int creator = testsupport::RunChild([&] {
      modtest::ModuleHost mh;
      modtest::Db c = mh.Object(name.path);
      tavo::seam::ArmCrashPoint(point, 1);
      c.InitNew(16, 0x40000);
      return 3;
    });
    EXPECT_EQ(creator, kKilled);
    modtest::ModuleHost host;
    modtest::Db a = host.Object(name.path);
    ASSERT_EQ(a.InitNew(16, 0x40000), 0) << host.log.Dump();
    EXPECT_TRUE(a.Ids().empty());
    ASSERT_GE(a.PutPattern(5), 0);
    modtest::Db b = host.Object(name.path);
    ASSERT_EQ(b.InitNew(16, 0x40000), 0);
    EXPECT_EQ(b.Ids(), std::vector<uint64_t>{5});
    a.Close();
    b.Close();
    EXPECT_EQ(ObjectsOf(mapping), std::vector<std::string>{});
  }
}

#else

TEST(Builders, NeedTheTestSeams) { GTEST_SKIP() << "built without TAVO_TEST_SEAMS"; }

#endif

}  // namespace
