// Databases among neighbours: names another user planted, a full shared
// memory, lock scopes that also part regions, regions whose holders all
// died, and saves beside other files (links, directories, leftovers of
// dead saves, names planted in advance, owners, long names).
//
// The tests that need a shared memory of their own run in a child with a
// private mount namespace and a small tmpfs over /dev/shm; where the system
// does not allow that they are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "persistence_image.h"
#include "platform/named_objects.h"
#include "support/test_support.h"
#include "tavo/storage/mapping_name.h"

namespace {

using modtest::Db;
using modtest::ModuleHost;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

constexpr int kSkip = 77;
constexpr uid_t kNobody = 65534;

// Runs fn in a child that has a fresh tmpfs of 'size' bytes over /dev/shm;
// kSkip when the system allows no mount namespace here.
int WithPrivateShm(const char* size, const std::function<int()>& fn) {
  return testsupport::RunChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return kSkip;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
    const std::string opts = std::string("mode=1777,size=") + size;
    if (mount("tavo-test", "/dev/shm", "tmpfs", 0, opts.c_str()) != 0) return kSkip;
    unsetenv("XDG_RUNTIME_DIR");
    return fn();
  });
}

// Runs fn as an unprivileged user in a child; its result, or 90 when the
// identity could not be dropped.
int AsNobody(const std::function<int()>& fn) {
  return testsupport::RunChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      return 90;
    return fn();
  });
}

int Plant(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
  if (fd < 0) return 1;
  int rc = ftruncate(fd, 1 << 16) == 0 ? 0 : 2;
  close(fd);
  return rc;
}

std::string RegionPathOf(const std::string& fileName) {
  char fold[64], name[64];
  tavo::MappingNameFor(fileName.c_str(), fold, name);
  std::string path;
  (void)tavo::platform::NamedObjectPath(tavo::platform::kRegionKind, name, &path);
  return path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A database that works end to end: created, written, read back.
int UseADatabase(const std::string& fileName) {
  ModuleHost host;
  Db db = host.Object(fileName);
  if (db.InitNew(16) < 0) return 10;
  if (db.PutPattern(5) < 0) return 11;
  std::vector<uint8_t> out(16);
  if (db.Get(5, out.data()) < 0 || out != db.Pattern(5)) return 12;
  return 0;
}

// Names that an older layout of the shared memory used, planted by another
// user ahead of time, block nothing: this user's objects live elsewhere.
TEST(PlantedNames, OldFlatNamesOfAnotherUserBlockNothing) {
  testsupport::ScratchDir dir;
  const std::string file = dir.file("db.tavo");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant names as another user";
  int rc = WithPrivateShm("4m", [&] {
    const std::string uid = std::to_string(geteuid());
    const char* scope = std::getenv("DOVRAL_SYNC_SCOPE");
    char fold[64], region[64];
    tavo::MappingNameFor(file.c_str(), fold, region);
    int planted = AsNobody([&] {
      std::string lock = "/dev/shm/dovral." + uid + ".";
      if (scope && *scope) lock += std::string(scope) + ".";
      if (Plant(lock + "TAVOv2", 0600) != 0) return 1;
      if (Plant("/dev/shm/dovral." + uid + "." + region, 0600) != 0) return 2;
      return 0;
    });
    if (planted != 0) return 20 + planted;
    return UseADatabase(file);
  });
  if (rc == kSkip) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(rc, 0);
}

// The user's directory itself taken by another user: no database, and a
// message that names the directory. An own $XDG_RUNTIME_DIR is a way out.
// A directory of another user where the user's belongs: the user's own
// $TMPDIR stands in; without one the refusal names the directory and the
// way out, and the runtime directory is that way out.
TEST(PlantedNames, ATakenDirectoryIsNamedAndTheRuntimeDirectoryIsAWayOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant names as another user";
  const std::string runUser = "/run/user/" + std::to_string(geteuid());
  if (access(runUser.c_str(), F_OK) == 0) GTEST_SKIP() << "the login's runtime directory stands in";
  testsupport::ScratchDir dir;
  const std::string file = dir.file("db.tavo");
  int rc = WithPrivateShm("4m", [&] {
    std::string mine;
    (void)tavo::platform::UserObjectDirectory(&mine);  // its name, before anyone made it
    if (rmdir(mine.c_str()) != 0) return 30;
    int planted = AsNobody([&] { return mkdir(mine.c_str(), 0777) == 0 ? 0 : 1; });
    if (planted != 0) return 20 + planted;
    const std::string ownTmp = dir.file("tmp");
    if (mkdir(ownTmp.c_str(), 0700) != 0) return 36;
    setenv("TMPDIR", ownTmp.c_str(), 1);
    if (int used = UseADatabase(file)) return 50 + used;
    if (!Exists(ownTmp + "/dovral")) return 37;
    setenv("TMPDIR", "/tmp", 1);  // no directory of the user's own to stand in
    {
      ModuleHost host;
      hOBJECT obj = nullptr;
      if (dv_object_create(host.host, IID_TAVO, &obj) < 0) return 31;
      if (dv_object_init_done(obj) >= 0) return 32;
      const std::string why = dv_host_last_error(host.host);
      dv_object_close(obj);
      if (why.find(mine + ": owned by another user") == std::string::npos ||
          why.find("XDG_RUNTIME_DIR") == std::string::npos) {
        std::fprintf(stderr, "message: %s\n", why.c_str());
        return 33;
      }
    }
    const std::string runtime = dir.file("run");
    if (mkdir(runtime.c_str(), 0700) != 0) return 34;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (int used = UseADatabase(file)) return 40 + used;
    return Exists(runtime + "/dovral") ? 0 : 35;
  });
  if (rc == kSkip) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(rc, 0);
}

// On a full shared memory the lock cannot be made: an error, not a SIGBUS
// in ObjectInitDone, and no half-made object left behind.
TEST(FullSharedMemory, TheLockFailsCleanlyAndLeavesNothing) {
  int rc = WithPrivateShm("512k", [&] {
    std::string mine;
    if (!tavo::platform::UserObjectDirectory(&mine).ok()) return 30;
    int fd = open("/dev/shm/filler", O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return 31;
    static char block[4096];
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    ModuleHost host;
    hOBJECT obj = nullptr;
    if (dv_object_create(host.host, IID_TAVO, &obj) < 0) return 32;
    const tERROR e = dv_object_init_done(obj);
    dv_object_close(obj);
    if (e != static_cast<tERROR>(errINIT_FAILED)) return 33;
    DIR* d = opendir(mine.c_str());
    if (!d) return 34;
    int left = 0;
    while (dirent* e2 = readdir(d))
      if (std::strncmp(e2->d_name, tavo::platform::kNewObjectPrefix,
                       sizeof tavo::platform::kNewObjectPrefix - 1) == 0)
        ++left;
    closedir(d);
    return left == 0 ? 0 : 35;
  });
  if (rc == kSkip) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(rc, 0) << "128 + 7 is the SIGBUS of a first touch";
}

// Processes of different lock scopes never write one region without
// mutual exclusion: each scope has a region of its own.
TEST(Scopes, PartRegionsAsTheyPartLocks) {
  testsupport::ScratchDir dir;
  const std::string file = dir.file("db.tavo");
  ModuleHost host;
  Db db = host.Object(file);
  ASSERT_EQ(db.InitNew(16), 0);
  ASSERT_EQ(db.PutPattern(9), 0);
  testsupport::OwnScope("otherscope");
  const int rc = testsupport::RunChild([&] {
    setenv("DOVRAL_SYNC_SCOPE", "otherscope", 1);
    ModuleHost other;
    Db mine = other.Object(file);
    if (mine.InitNew(16) < 0) return 10;
    std::vector<uint8_t> out(16);
    const tERROR e = mine.Get(9, out.data());
    mine.Close();
    return e == static_cast<tERROR>(errNOT_FOUND) ? 0 : 11;
  });
  EXPECT_EQ(rc, 0) << "the other scope saw this scope's record";
}

// A region whose every holder was killed is gone at the next create of
// any database of the user, not when its own name comes back.
TEST(DeadRegions, AreReclaimedAtTheNextCreateOfAnyDatabase) {
  // A directory of objects of this test's own: any other process of the
  // user would reclaim the dead region at its own next attach.
  testsupport::ScratchDir runtime;
  testsupport::ScopedEnv privateObjects("XDG_RUNTIME_DIR", runtime.path().c_str());
  testsupport::ScratchDir dir;
  const std::string dead = dir.file("dead.tavo");
  testsupport::Gate never;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const int pid = testsupport::Spawn([&] {
    ModuleHost host;
    Db db = host.Object(dead);
    if (db.InitNew(16) < 0) return 10;
    char c = 1;
    (void)!write(ready[1], &c, 1);
    never.WaitOpen();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::Wait(pid), 128 + SIGKILL);
  ASSERT_TRUE(Exists(RegionPathOf(dead)));

  ModuleHost host;
  Db other = host.Object(dir.file("other.tavo"));
  ASSERT_EQ(other.InitNew(16), 0);
  EXPECT_FALSE(Exists(RegionPathOf(dead))) << "the dead region still holds its memory";
}

class SaveBeside : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.InitNew(16), 0);
    ASSERT_EQ(db.PutPattern(3), 0);
  }
  // The records a saved file gives back.
  std::vector<uint64_t> IdsIn(const std::string& path) {
    Db reader = host.Object();
    if (reader.Load(path) < 0) return {};
    return reader.Ids();
  }

  testsupport::ScratchDir dir;
  ModuleHost host;
  Db db = host.Object();
};

TEST_F(SaveBeside, ALinkIsWrittenThroughToItsTarget) {
  const std::string target = dir.file("real.tavo");
  WriteFileBytes(target, "old");
  ASSERT_EQ(symlink("real.tavo", dir.file("link.tavo").c_str()), 0);
  ASSERT_EQ(db.Save(dir.file("link.tavo")), 0) << host.log.Dump();
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link.tavo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(IdsIn(target), std::vector<uint64_t>{3});
}

TEST_F(SaveBeside, ADirectoryIsRefusedBeforeAnythingIsWritten) {
  const std::string target = dir.file("adir");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  EXPECT_EQ(db.Save(target), static_cast<tERROR>(errFAILURE));
  EXPECT_TRUE(host.log.ContainsAt(300, "tavo\tSave: CreateFile failed with error=0x00000015"))
      << host.log.Dump();
  EXPECT_FALSE(host.log.Contains("tavo\tSave: WriteFile failed")) << host.log.Dump();
  EXPECT_EQ(image::ListDir(dir.path()), std::vector<std::string>{"adir"});
}

TEST_F(SaveBeside, ALongLastNameSaves) {
  const std::string target = dir.file(std::string(250, 'n'));
  ASSERT_EQ(db.Save(target), 0) << host.log.Dump();
  EXPECT_EQ(IdsIn(target), std::vector<uint64_t>{3});
  EXPECT_EQ(image::ListDir(dir.path()).size(), 1u);
}

// The owner, group and mode of the file saved over stay, where the process
// may give them.
TEST_F(SaveBeside, TheFilesOwnerGroupAndModeStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string target = dir.file("theirs.tavo");
  WriteFileBytes(target, "old");
  ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(db.Save(target), 0) << host.log.Dump();
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What a save killed before its rename left ("NAME.saving-XXXXXX") goes at
// the next save of the same file; other files' leftovers and the user's
// own files stay.
TEST_F(SaveBeside, DeadSavesLeftoversGoAtTheNextSaveOfTheFile) {
  const std::string target = dir.file("db.tavo");
  WriteFileBytes(target, "old");
  const std::string leftover = target + ".saving-k3j9x0";
  const std::string otherFiles = dir.file("other.tavo.saving-k3j9x0");
  const std::string usersOwn = target + ".saving-notes";
  // Quiet for long: their writers are gone.
  const timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::string& p : {leftover, otherFiles, usersOwn}) {
    WriteFileBytes(p, std::string(5000, 'p'));
    ASSERT_EQ(utimes(p.c_str(), past), 0);
  }
  ASSERT_EQ(db.Save(target), 0) << host.log.Dump();
  EXPECT_FALSE(Exists(leftover)) << "a dead save's leftover stayed";
  EXPECT_TRUE(Exists(otherFiles)) << "another file's leftover went";
  EXPECT_TRUE(Exists(usersOwn)) << "a file of the user that is no leftover went";
  EXPECT_EQ(IdsIn(target), std::vector<uint64_t>{3});
}

// Names planted in advance where a save's temporary names would go: with
// names of a fixed, unseeded sequence every process would try the same
// ones; from the random source none of them is in the way.
TEST_F(SaveBeside, NamesPlantedInAdvanceDoNotBlockTheSave) {
  const std::string target = dir.file("db.tavo");
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  srandom(1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[7];
    for (int i = 0; i < 6; ++i) suffix[i] = kDigits[static_cast<unsigned>(random()) % 36];
    suffix[6] = '\0';
    WriteFileBytes(target + ".saving-" + suffix, "planted");
  }
  srandom(1);
  const int rc = testsupport::RunChild([&] { return db.Save(target) == 0 ? 0 : 1; });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(IdsIn(target), std::vector<uint64_t>{3});
}

}  // namespace
