// Files on a real file system: the owner-only open of predictable paths,
// full reads over partial transfers, the file-backed mapping, and the safe
// replacement that keeps the previous file whole on every failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/posix_os.h"
#include "platform_test_util.h"
#include "support/os_faults.h"
#include "support/test_support.h"

namespace {

using namespace tavo::platform;
using namespace platformtest;
using testsupport::OsCall;
using testsupport::ReadFileBytes;
using testsupport::ScopedOsFault;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

void WriteWithMode(const std::string& path, const std::string& bytes, mode_t mode) {
  WriteFileBytes(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in 'dir' other than the ones given.
std::vector<std::string> OtherEntries(const std::string& dir, std::vector<std::string> known) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
  }
  return out;
}

TEST(OpenFile, PrivateOnlyAcceptsOnlyAnOwnerOnlyRegularFile) {
  ScratchDir dir;
  const std::string path = dir.file("TAVO00000001.tmp");
  const std::string target = dir.file("target");
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool opens;
    bool needsRoot;
  };
  const Case cases[] = {
      {"regular 0600", [&] { WriteWithMode(path, "data", 0600); }, true, false},
      {"regular 0644", [&] { WriteWithMode(path, "data", 0644); }, false, false},
      {"regular 0400", [&] { WriteWithMode(path, "data", 0400); }, false, false},
      {"symlink to a 0600 file",
       [&] {
         WriteWithMode(target, "data", 0600);
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       },
       false, false},
      {"FIFO 0600", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false, false},
      {"another owner's 0600 file",
       [&] {
         WriteWithMode(path, "data", 0600);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       false, true},
      {"nothing there", [] {}, false, false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWriteExisting}) {
      SCOPED_TRACE(std::string(c.what) + (mode == OpenMode::kRead ? ", read" : ", read-write"));
      c.plant();
      File* f = OpenF(path.c_str(), mode, true);
      EXPECT_EQ(f != nullptr, c.opens);
      if (f) {
        char buf[8];
        uint32_t got = 0;
        EXPECT_TRUE(Ok(os().ReadFile(f, buf, sizeof buf, &got)));
        EXPECT_EQ(std::string(buf, got), "data");
        os().CloseFile(f);
      } else {
        EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
      }
      unlink(path.c_str());
      unlink(target.c_str());
    }
  }
}

TEST(OpenFile, OrdinaryOpenFollowsLinksAndNeverCreates) {
  ScratchDir dir;
  WriteWithMode(dir.file("real"), "abc", 0644);
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  File* f = OpenF(dir.file("link").c_str(), OpenMode::kRead, false);
  ASSERT_NE(f, nullptr);
  char buf[4];
  uint32_t n = 0;
  EXPECT_TRUE(Ok(os().ReadFile(f, buf, sizeof buf, &n)));
  EXPECT_EQ(n, 3u);
  // Opened for reading only: a write is an error, not a silent success.
  uint32_t wrote = 99;
  EXPECT_FALSE(Ok(os().WriteFile(f, "x", 1, &wrote)));
  EXPECT_EQ(wrote, 0u);
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(EBADF));
  os().CloseFile(f);

  EXPECT_EQ(OpenF(dir.file("absent").c_str(), OpenMode::kReadWriteExisting, false), nullptr);
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

// Only regular files open: a FIFO (or a directory) named as a database
// would block the reader, or feed it endless bytes, while it holds the
// lock every database object shares. Refused at once, without a writer.
TEST(OpenFileTest, RefusesWhatIsNotARegularFile) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t err;
  };
  for (const Case& c : {Case{fifo, EINVAL}, Case{dir.path(), EISDIR}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenF(c.path.c_str(), OpenMode::kRead, false), nullptr);
    EXPECT_EQ(Last().code(), c.err);
  }
}

TEST(FileMapping, TheOwnerOnlyFileItselfIsTheRegion) {
  ScratchDir dir;
  const uint32_t page = os().PageSize();
  const std::string path = dir.file("TAVO0000ABCD.tmp");
  WriteWithMode(path, "head", 0600);

  File* plain = OpenF(path.c_str(), OpenMode::kReadWriteExisting, false);
  ASSERT_NE(plain, nullptr);
  Region* refused = nullptr;
  EXPECT_FALSE(Ok(os().CreateRegionOfFile(plain, nullptr, 2 * page, nullptr, &refused, nullptr)));
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(EACCES));
  os().CloseFile(plain);

  File* f = OpenF(path.c_str(), OpenMode::kReadWriteExisting, true);
  ASSERT_NE(f, nullptr);
  bool existed = true;
  Region* m = nullptr;
  ASSERT_TRUE(Ok(os().CreateRegionOfFile(f, "TAVO0000ABCD", 2 * page, nullptr, &m, &existed)));
  EXPECT_FALSE(existed);
  EXPECT_EQ(Holders(m), 1u);
  EXPECT_EQ(std::filesystem::file_size(path), 2u * page);  // extended to the size asked
  auto* v = static_cast<char*>(Map(m, 2 * page));
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(Ok(os().CommitView(m, v, 2 * page)));
  EXPECT_EQ(std::memcmp(v, "head", 4), 0);
  std::memcpy(v + page, "tail", 4);
  EXPECT_TRUE(Ok(os().FlushView(v, 2 * page)));
  EXPECT_EQ(Map(m, 3 * page), nullptr);
  Ok(os().UnmapView(v, 2 * page));
  os().CloseRegion(m);
  os().CloseFile(f);
  EXPECT_EQ(ReadFileBytes(path).substr(page, 4), "tail");
}

class ReplacementTest : public ::testing::Test {
 protected:
  // Writes 'bytes' through a replacement of 'path' and commits it.
  bool Replace(const std::string& bytes) { return ReplaceAt(path, bytes); }
  static bool ReplaceAt(const std::string& at, const std::string& bytes) {
    File* f = nullptr;
    if (!Ok(os().CreateReplacement(at.c_str(), &f))) return false;
    uint32_t wrote = 0;
    if (!Ok(os().WriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &wrote))) {
      os().DiscardReplacement(f);
      return false;
    }
    return Ok(os().CommitReplacement(f));
  }
  // Nothing but the target is left in the directory.
  void ExpectNoLeftovers() {
    EXPECT_EQ(OtherEntries(dir.path(), {"db"}), std::vector<std::string>{});
  }

  ScratchDir dir;
  std::string path = dir.file("db");
};

TEST_F(ReplacementTest, CommitReplacesContentAndKeepsPermissionBits) {
  const struct {
    const char* what;
    mode_t before;  // 0: no previous file
    mode_t umaskValue;
    mode_t after;
  } cases[] = {
      {"0640 stays 0640", 0640, 022, 0640},
      {"0604 stays 0604 whatever the umask", 0604, 077, 0604},
      {"new file honours the umask 022", 0, 022, 0644},
      {"new file honours the umask 027", 0, 027, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) WriteWithMode(path, "old", c.before);
    mode_t saved = umask(c.umaskValue);
    EXPECT_TRUE(Replace("new content")) << Last().code();
    umask(saved);
    EXPECT_EQ(ReadFileBytes(path), "new content");
    EXPECT_EQ(ModeOf(path), c.after);
    ExpectNoLeftovers();
    unlink(path.c_str());
  }
}

// The new file is unnamed while it is written; its fixed-length name, given
// at the commit, is owner-only and never of the leftover form.
TEST_F(ReplacementTest, TheNewFileIsOwnerOnlyAndOutsideTheLeftoverPattern) {
  path = dir.file("TAVO12345678.tmp");
  File* f = nullptr;
  ASSERT_TRUE(Ok(os().CreateReplacement(path.c_str(), &f)));
  struct stat st;
  ASSERT_EQ(fstat(f->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  os().DiscardReplacement(f);
  ExpectNoLeftovers();
}

// Every way a save can fail before the rename leaves the old file as it
// was and no temporary file behind.
TEST_F(ReplacementTest, AFailedSaveLeavesThePreviousFileWhole) {
  const std::string old(10000, 'o');
  struct Case {
    const char* what;
    OsCall call;
  };
  for (const Case& c : {Case{"short write", OsCall::kWriteFile},
                        Case{"commit fails", OsCall::kCommitReplacement}}) {
    SCOPED_TRACE(c.what);
    WriteWithMode(path, old, 0644);
    ScopedOsFault fault(c.call, ENOSPC);
    EXPECT_FALSE(Replace(std::string(20000, 'n')));
    EXPECT_EQ(fault.hits(), 1);
    EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOSPC));
    EXPECT_EQ(ReadFileBytes(path), old);
    EXPECT_EQ(ModeOf(path), 0644u);
    ExpectNoLeftovers();
  }
}

TEST_F(ReplacementTest, ARealRenameFailureRemovesTheTemporaryFile) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteFileBytes(path + "/inside", "x");
  EXPECT_FALSE(Replace("new"));
  EXPECT_NE(Last().code(), 0u);
  EXPECT_EQ(ReadFileBytes(path + "/inside"), "x");
  ExpectNoLeftovers();
}

TEST_F(ReplacementTest, ANameTooLongForTheFileSystemIsRefused) {
  std::string longPath = dir.path() + "/" + std::string(NAME_MAX + 1, 'p');
  File* f = nullptr;
  EXPECT_FALSE(Ok(os().CreateReplacement(longPath.c_str(), &f)));
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENAMETOOLONG));
  ExpectNoLeftovers();
}

// Links are followed to their target, which gets the new content while
// every link stays a link; a dangling link makes its target.
TEST_F(ReplacementTest, ALinkChainIsWrittenThroughToItsTarget) {
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  WriteWithMode(dir.file("sub/real"), "old", 0640);
  ASSERT_EQ(symlink("sub/real", dir.file("hop").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("hop").c_str(), path.c_str()), 0);
  EXPECT_TRUE(Replace("new"));
  EXPECT_EQ(ReadFileBytes(dir.file("sub/real")), "new");
  EXPECT_EQ(ModeOf(dir.file("sub/real")), 0640u);
  for (const std::string& link : {path, dir.file("hop")}) {
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(OtherEntries(dir.file("sub"), {"real"}), std::vector<std::string>{});

  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink("made", dangling.c_str()), 0);
  EXPECT_TRUE(ReplaceAt(dangling, "fresh"));
  EXPECT_EQ(ReadFileBytes(dir.file("made")), "fresh");
}

// What is not a regular file is refused at the creation, before a byte of
// the body exists anywhere.
TEST_F(ReplacementTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("adir", dir.file("tolink").c_str()), 0);
  const struct {
    const char* name;
    int err;
  } cases[] = {{"adir", EISDIR}, {"tolink", EISDIR}, {"fifo", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File* f = nullptr;
    EXPECT_FALSE(Ok(os().CreateReplacement(dir.file(c.name).c_str(), &f)));
    EXPECT_EQ(Last().err, c.err);
  }
  EXPECT_EQ(OtherEntries(dir.path(), {"adir", "fifo", "tolink"}), std::vector<std::string>{});
}

// A replacement's name has a fixed length whatever the target's, so a
// target name as long as the file system allows still saves.
TEST_F(ReplacementTest, TheLongestNameStillSaves) {
  const std::string longest = dir.file(std::string(NAME_MAX, 'L'));
  EXPECT_TRUE(ReplaceAt(longest, "content")) << Last().err;
  EXPECT_EQ(ReadFileBytes(longest), "content");
  EXPECT_EQ(FreshReplacementName(longest).size() - dir.path().size(),
            FreshReplacementName(path).size() - dir.path().size());
}

// The owner and group of the file replaced stay where the process may give
// them (root may; the test needs it).
TEST_F(ReplacementTest, OwnerAndGroupStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  WriteWithMode(path, "old", 0604);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(Replace("new"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A file the user made read-only is not replaced: the creation refuses it
// with EACCES, before a byte is written, and the file stays as it was. Root
// passes every permission check, so for root the owner's write bit counts.
TEST_F(ReplacementTest, AReadOnlyFileIsRefusedAndStaysAsItWas) {
  for (mode_t m : {0444, 0400, 0464}) {
    SCOPED_TRACE(m);
    WriteWithMode(path, "old", m);
    File* f = nullptr;
    EXPECT_FALSE(Ok(os().CreateReplacement(path.c_str(), &f)));
    EXPECT_EQ(Last().err, EACCES);
    EXPECT_EQ(ReadFileBytes(path), "old");
    EXPECT_EQ(ModeOf(path), m);
    ExpectNoLeftovers();
    unlink(path.c_str());
  }
}

// A directory other users can reach (the scratch directories lie in one
// that only this user can), removed with what is in it.
class ReachableDir {
 public:
  ReachableDir() {
    char name[] = "/tmp/tavo-reach-XXXXXX";
    if (mkdtemp(name)) path_ = name;
    chmod(path_.c_str(), 0755);
  }
  ~ReachableDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& n) const { return path_ + "/" + n; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Another user's file: only root can give the replacement that owner, so
// any other process is refused even where the file's bits let it write.
TEST_F(ReplacementTest, AFileWhoseOwnerCannotBeKeptIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ReachableDir open;
  ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
  const std::string path = open.file("db");
  WriteWithMode(path, "old", 0666);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  const int rc = testsupport::RunChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    File* f = nullptr;
    if (Ok(os().CreateReplacement(path.c_str(), &f))) return 1;
    return Last().err == EPERM ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFileBytes(path), "old");
}

// Links are followed only where the kernel's link protection would follow
// them: in a sticky world-writable directory, a link of another user (not
// the directory's owner) is refused, whatever the target; the user's own
// link there, and another user's link in an ordinary directory, are not.
TEST_F(ReplacementTest, AnotherUsersLinkInAStickySharedDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  ReachableDir dir;
  const std::string shared = dir.file("shared");
  const std::string plain = dir.file("plain");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  const std::string victim = dir.file("victim");
  WriteWithMode(victim, "precious", 0644);
  auto plantAs = [](uid_t uid, const std::string& to, const std::string& at) {
    return testsupport::RunChild([&] {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) return 90;
      return symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1;
    });
  };
  const struct {
    const char* what;
    std::string link;
    uid_t owner;
    bool follows;
  } cases[] = {
      {"another user's link, sticky shared directory", shared + "/v.tavo", 65534, false},
      {"own link, sticky shared directory", shared + "/mine.tavo", 0, true},
      {"another user's link, ordinary directory", plain + "/v.tavo", 65534, true},
  };
  ASSERT_EQ(chown(plain.c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plantAs(c.owner, victim, c.link), 0);
    // A load's open follows the same rule.
    File* f = OpenF(c.link.c_str(), OpenMode::kRead, false);
    EXPECT_EQ(f != nullptr, c.follows);
    if (f) os().CloseFile(f);
    EXPECT_EQ(ReplaceAt(c.link, "written"), c.follows);
    if (!c.follows) {
      EXPECT_EQ(Last().err, EACCES);
      EXPECT_EQ(ReadFileBytes(victim), "precious");
    } else {
      EXPECT_EQ(ReadFileBytes(victim), "written");
      WriteWithMode(victim, "precious", 0644);
    }
    unlink(c.link.c_str());
  }
}

// A replacement's name whose writer died (nobody holds its writer's lock)
// goes at the next creation for the same file; one a live writer holds
// stays, and so does another file's.
TEST_F(ReplacementTest, DeadWritersLeftoversGoLiveOnesStay) {
  WriteWithMode(path, "old", 0644);
  const std::string dead = FreshReplacementName(path);
  const std::string other = FreshReplacementName(dir.file("other"));
  const std::string live = FreshReplacementName(path);
  for (const std::string& p : {dead, other, live}) WriteWithMode(p, std::string(4096, 'x'), 0600);

  Arrivals holding;
  testsupport::Gate release;
  const int pid = testsupport::Spawn([&] {
    int fd = open(live.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return 10;
    holding.Arrive();
    release.WaitOpen();
    return 0;
  });
  ASSERT_TRUE(holding.WaitFor(1));
  EXPECT_TRUE(Replace("new"));
  EXPECT_FALSE(std::filesystem::exists(dead)) << "a dead writer's leftover stayed";
  EXPECT_TRUE(std::filesystem::exists(live)) << "a live writer's file was taken";
  EXPECT_TRUE(std::filesystem::exists(other)) << "another file's leftover went";
  release.Open();
  EXPECT_EQ(testsupport::Wait(pid), 0);
  EXPECT_EQ(ReadFileBytes(path), "new");
}

}  // namespace
