// The user's directory of named objects: $XDG_RUNTIME_DIR when it is the
// user's own, else the owner-only directory on the shared memory; the
// spelling of object paths with their scope; and the race-free build that
// leaves no temporary object behind on any failure.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace {

using namespace tavo::platform;
using testsupport::ScratchDir;

// Sets an environment variable (or unsets it) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::string Fallback() { return "/dev/shm/dovral." + std::to_string(geteuid()); }

TEST(UserDirectory, IsTheRuntimeDirectoryOnlyWhenItIsTheUsersOwn) {
  ScratchDir dir;
  const std::string own = dir.file("own");
  const std::string open = dir.file("open");
  const std::string link = dir.file("link");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0770), 0);
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  const struct {
    std::optional<std::string> xdg;
    std::string expect;
  } cases[] = {
      {own, own + "/dovral"},
      {open, Fallback()},  // others may plant names there
      {link, Fallback()},  // a link is not the user's directory
      {std::string("relative"), Fallback()},
      {dir.file("absent"), Fallback()},
      {std::nullopt, Fallback()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? *c.xdg : "unset");
    ScopedEnv env("XDG_RUNTIME_DIR", c.xdg);
    std::string got;
    ASSERT_TRUE(UserObjectDirectory(&got).ok());
    EXPECT_EQ(got, c.expect);
    struct stat st;
    ASSERT_EQ(lstat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

// A directory of the user that others may write into, or a file where the
// directory belongs, is refused with a reason and the path.
TEST(UserDirectory, AnOwnDirectoryOpenToOthersIsRefusedByName) {
  ScratchDir dir;
  const std::string runtime = dir.file("run");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  const std::string mine = runtime + "/dovral";
  ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
  std::string got;
  OsResult r = UserObjectDirectory(&got);
  EXPECT_EQ(r.err, EACCES);
  EXPECT_EQ(got, mine);
  EXPECT_EQ(DescribeFailure(got, r), mine + ": open to other users: Permission denied");
  std::string path;
  EXPECT_EQ(NamedObjectPath(kLockKind, "TAVOv2", &path).err, EACCES);

  ASSERT_EQ(rmdir(mine.c_str()), 0);
  testsupport::WriteFileBytes(mine, "");
  EXPECT_EQ(UserObjectDirectory(&got).err, ENOTDIR);
}

TEST(ObjectPaths, CarryTheKindAndTheScope) {
  ScratchDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  const std::string base = dir.path() + "/dovral/";
  const struct {
    std::optional<std::string> scope;
    const char* kind;
    std::string name;
    int err;
    std::string expect;
  } cases[] = {
      {std::string("s1"), kRegionKind, "TAVO0000ABCD", 0, base + "region.s1.TAVO0000ABCD"},
      {std::string("s1"), kLockKind, "TAVOv2", 0, base + "lock.s1.TAVOv2"},
      {std::nullopt, kLockKind, "TAVOv2", 0, base + "lock.TAVOv2"},
      {std::string(""), kRegionKind, "X", 0, base + "region.X"},
      {std::string("a/b"), kRegionKind, "X", EINVAL, ""},
      {std::nullopt, kRegionKind, "../X", EINVAL, ""},
      {std::nullopt, kRegionKind, "", EINVAL, ""},
      {std::nullopt, kRegionKind, std::string(250, 'N'), ENAMETOOLONG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope("DOVRAL_SYNC_SCOPE", c.scope);
    std::string path;
    OsResult r = NamedObjectPath(c.kind, c.name, &path);
    EXPECT_EQ(r.err, c.err);
    if (c.err == 0) {
      EXPECT_EQ(path, c.expect);
    }
  }
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

int FailPrepare(int, void*) { return ENOSPC; }
int WritePrepare(int fd, void*) { return pwrite(fd, "made", 4, 0) == 4 ? 0 : errno; }

TEST(PublishNewObject, ShowsOnlyCompleteObjectsAndLeavesNoTemporary) {
  ScratchDir dir;
  const std::string path = dir.file("lock.X");
  int fd = -1;
  ASSERT_TRUE(PublishNewObject(path, 8192, 8192, WritePrepare, nullptr, &fd).ok());
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 8192);
  EXPECT_GE(st.st_blocks * 512, 8192) << "the pages were not reserved";
  close(fd);
  EXPECT_EQ(testsupport::ReadFileBytes(path).substr(0, 4), "made");

  OsResult taken = PublishNewObject(path, 8192, 0, nullptr, nullptr, &fd);
  EXPECT_EQ(taken.err, EEXIST);
  EXPECT_STREQ(taken.op, "link");
  OsResult refused = PublishNewObject(dir.file("lock.Y"), 64, 0, FailPrepare, nullptr, &fd);
  EXPECT_EQ(refused.err, ENOSPC);
  EXPECT_STREQ(refused.op, "prepare");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"lock.X"});
}

// Anyone can take /dev/shm/dovral.<uid> first. For a user whose name there
// is another's directory, a link or a file, the objects go below a
// directory of the user's own ($TMPDIR here, /run/user/<uid> being absent
// for a made-up user), and a region works there; without one, the refusal
// names the directory, what is wrong and the way out. Run as a made-up
// user of its own, so no other test's user meets the planted names.
TEST(UserDirectory, APlantedSharedMemoryDirectoryIsNoDeadEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant names and to become another user";
  const uid_t victim = 61000 + static_cast<uid_t>(getpid() % 4000);
  const std::string shm = "/dev/shm/dovral." + std::to_string(victim);
  if (access(("/run/user/" + std::to_string(victim)).c_str(), F_OK) == 0)
    GTEST_SKIP() << "that user has a runtime directory";
  char name[] = "/tmp/tavo-victim-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string home = name;
  ASSERT_EQ(chown(home.c_str(), victim, victim), 0);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  const std::string decoy = home + "/decoy";
  auto removePlanted = [&] {
    std::error_code ec;
    std::filesystem::remove(shm, ec);
    std::filesystem::remove_all(shm, ec);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* complaint;
  };
  const Case cases[] = {
      {"another owner's directory", [&] { ASSERT_EQ(mkdir(shm.c_str(), 0700), 0); },
       "owned by another user"},
      {"a link to the user's own directory",
       [&] {
         ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
         ASSERT_EQ(chown(decoy.c_str(), victim, victim), 0);
         ASSERT_EQ(symlink(decoy.c_str(), shm.c_str()), 0);
       },
       "not a directory"},
      {"a file", [&] { testsupport::WriteFileBytes(shm, ""); }, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removePlanted();
    c.plant();
    const int rc = testsupport::RunChild([&] {
      if (setgroups(0, nullptr) != 0 || setresgid(victim, victim, victim) != 0 ||
          setresuid(victim, victim, victim) != 0)
        return 90;
      unsetenv("XDG_RUNTIME_DIR");
      unsetenv("DOVRAL_SYNC_SCOPE");
      setenv("TMPDIR", home.c_str(), 1);
      std::string dir;
      if (!UserObjectDirectory(&dir).ok()) return 1;
      if (dir != home + "/dovral") return 2;
      Region* r = nullptr;
      bool existed = true;
      if (!posix().CreateRegion("TAVOPLANT", 1 << 16, nullptr, &r, &existed).ok()) return 3;
      struct stat st;
      if (stat((dir + "/region.TAVOPLANT").c_str(), &st) != 0) return 4;
      posix().CloseRegion(r);
      // No directory of the user's own to stand in: a refusal that says
      // what to do.
      setenv("TMPDIR", "/tmp", 1);
      OsResult refused = UserObjectDirectory(&dir);
      if (refused.ok() || dir != shm) return 5;
      const std::string text = DescribeFailure(dir, refused);
      if (text.find(c.complaint) == std::string::npos ||
          text.find("XDG_RUNTIME_DIR") == std::string::npos) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return 6;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
  removePlanted();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
