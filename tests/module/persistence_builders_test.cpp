// Loaders of one file that race each other: a region is built where no one
// sees it and goes live whole, so a loader killed anywhere in its build is
// never joined and never blocks the others, who all end up on one region
// holding the whole file, and nothing of the dead builder stays behind.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "module/fixture.h"
#include "support/os_faults.h"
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

// Polls until the builder holds the building name of 'mapping' or has
// ended (its exit code then in *rc); false when neither within 30 s.
bool BuildingOrGone(const std::string& mapping, int builder, int* rc) {
  for (int i = 0; i < 30000; ++i) {
    for (const std::string& n : ObjectsOf(mapping))
      if (n.size() > 9 && n.compare(n.size() - 9, 9, ".building") == 0) return true;
    int status = 0;
    if (waitpid(builder, &status, WNOHANG) == builder) {
      *rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    usleep(1000);
  }
  return false;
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
    // The others come once the builder holds its building name (or has
    // died already): none of them can publish before it, so it always
    // reaches its point.
    int rc = -1;
    ASSERT_TRUE(BuildingOrGone(mapping, builder, &rc));
    std::vector<int> loaders;
    testsupport::Gate done;
    for (int i = 0; i < kLoaders; ++i)
      loaders.push_back(testsupport::Spawn([&] {
        modtest::ModuleHost mh;
        modtest::Db l = mh.Object();
        if (l.Load(file) != 0) return 4;
        if (l.Ids().size() != kRecords) return 5;
        if (!l.Sound()) return 6;
        // Every loader stays until all have loaded, so all share one region.
        if (!done.WaitOpen(10000)) return 7;
        return 0;
      }));
    if (rc < 0) rc = testsupport::Wait(builder);
    EXPECT_EQ(rc, kKilled);
    if (rc == kKilled && std::string(p.name) != "load.done") ++killedInBuild;
    // The loaders finish while the others still hold the region.
    done.Open();
    for (int pid : loaders) EXPECT_EQ(testsupport::Wait(pid), 0);
    // The dead builder's building name went with the loader that found it
    // without a holder, a losing loader's at its failed publish, the live
    // one with its last holder: nothing stays, with no sweep.
    EXPECT_EQ(ObjectsOf(mapping), std::vector<std::string>{});
  }
  EXPECT_EQ(killedInBuild, 10);
}

// A loader that looked for a live region just before another's went live
// (its looks fail here through the platform seam) and then builds: where
// its build begins it finds the live region, lets its building name go and
// joins, never building (the point after its reading is never reached);
// and one that misses it there too loses its publish, and lets the
// building name go then, not at a close that its kill never reaches.
TEST(Builders, ALoaderThatFindsTheRegionLiveLetsItsBuildingNameGoAtOnce) {
  modtest::ModuleHost host;
  testsupport::ScratchDir dir;
  const std::string file = dir.file("late.tavo");
  modtest::Db live = host.Object();
  {
    modtest::Db src = host.Object();
    ASSERT_EQ(src.InitNew(16, 0x40000), 0);
    for (uint64_t k = 0; k < 100; ++k) ASSERT_GE(src.PutPattern(Spread(k)), 0);
    ASSERT_EQ(src.Save(file), 0);
  }
  ASSERT_EQ(live.Load(file), 0);
  char fold[64], mapping[64];
  ASSERT_EQ(tavo::MappingNameFor(file.c_str(), fold, mapping), tavo::MappingHash::kOk);
  const std::vector<std::string> liveOnly = ObjectsOf(mapping);
  ASSERT_EQ(liveOnly.size(), 1u);
  const struct {
    const char* what;
    int missedLooks;  // the attach's two looks, then the build's
    const char* point;
    int rc;
  } cases[] = {
      {"found at the build", 2, "load.verified", 0},
      {"found at the publish", 3, "load.done", kKilled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = testsupport::RunChild([&] {
      modtest::ModuleHost mh;
      modtest::Db l = mh.Object();
      tavo::seam::ArmCrashPoint(c.point, 1);
      testsupport::ScopedOsFault missed(testsupport::OsCall::kOpenRegion, ENOENT, 0,
                                        c.missedLooks);
      if (l.Load(file) != 0) return 4;
      if (l.Ids().size() != 100) return 5;
      return ObjectsOf(mapping) == liveOnly ? 0 : 6;
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(ObjectsOf(mapping), liveOnly);
  }
  EXPECT_EQ(live.Ids().size(), 100u);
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
