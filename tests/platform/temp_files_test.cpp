// The temporary directory from TMPDIR with its 260-character limit, unique
// temporary files, and the listing of leftovers that never follows links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using namespace tavo::platform;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

// Sets TMPDIR (or unsets it) for one scope.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::optional<std::string>& value) {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    if (value)
      setenv("TMPDIR", value->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  ~ScopedTmpDir() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(GetTempPathTest, HonoursTmpDirWithATrailingSlashWithinTheLimit) {
  const std::string at259 = "/" + std::string(257, 'd') + "/";  // 259 + NUL fits
  const std::string at260 = "/" + std::string(258, 'd');        // 260 with the slash
  const struct {
    std::optional<std::string> tmpdir;
    uint32_t cap;
    std::string expect;  // empty: fails with ENAMETOOLONG
  } cases[] = {
      {std::nullopt, kMaxPath, "/tmp/"},
      {std::string(), kMaxPath, "/tmp/"},
      {std::string("/var/x"), kMaxPath, "/var/x/"},
      {std::string("/var/x/"), kMaxPath, "/var/x/"},
      {at259, kMaxPath, at259},
      {at259, kMaxPath + 100, at259},
      {at260, kMaxPath + 100, ""},
      {std::string("/var/x"), 8, "/var/x/"},
      {std::string("/var/x"), 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.tmpdir ? "TMPDIR=" + *c.tmpdir : "no TMPDIR") + " cap " +
                 std::to_string(c.cap));
    ScopedTmpDir env(c.tmpdir);
    std::vector<char> buf(c.cap + 1, '#');
    SetLastError(0);
    uint32_t n = os().GetTempPath(c.cap, buf.data());
    if (c.expect.empty()) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(LastError(), static_cast<uint32_t>(ENAMETOOLONG));
    } else {
      EXPECT_EQ(n, c.expect.size());
      EXPECT_EQ(std::string(buf.data()), c.expect);
    }
  }
}

TEST(GetTempFileNameTest, CreatesNewEmptyOwnerOnlyFiles) {
  ScratchDir dir;
  const std::string base = dir.path() + "/";
  char a[kMaxPath], b[kMaxPath];
  ASSERT_TRUE(os().GetTempFileName(base.c_str(), "TAVO", a));
  ASSERT_TRUE(os().GetTempFileName(dir.path().c_str(), "TAVO", b));  // separator added
  for (std::string p : {std::string(a), std::string(b)}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(p.rfind(base + "TAVO", 0), 0u);
    EXPECT_EQ(p.substr(p.size() - 4), ".tmp");
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_STRNE(a, b);
  EXPECT_TRUE(os().DeleteFile(a));
  EXPECT_FALSE(std::filesystem::exists(a));
  SetLastError(0);
  EXPECT_FALSE(os().DeleteFile(a));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOENT));

  const std::string deep = base + std::string(kMaxPath, 'z') + "/";
  SetLastError(0);
  EXPECT_FALSE(os().GetTempFileName(deep.c_str(), "TAVO", a));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENAMETOOLONG));
  SetLastError(0);
  EXPECT_FALSE(os().GetTempFileName((base + "missing/").c_str(), "TAVO", a));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOENT));
}

void Collect(void* ctx, const char* name) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
}

TEST(ForEachTempFileTest, ListsOnlyTheUsersRegularFilesOfThePattern) {
  ScratchDir dir;
  auto file = [&](const char* n) { WriteFileBytes(dir.file(n), "x"); };
  file("TAVO0000ABCD.tmp");
  file("TAVO.tmp");
  file("TAVOx.tmp.saving-abc123");  // a save in progress is not a leftover
  file("tavo1234.tmp");
  file("TAVO1234.TMP");
  file("TAVO1234.tmpx");
  file("xTAVO1234.tmp");
  file("TAVOtmp");
  file("target");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("TAVOlink.tmp").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", dir.file("TAVOdangling.tmp").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("TAVOdir.tmp").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("TAVOfifo.tmp").c_str(), 0600), 0);
  if (geteuid() == 0) {
    file("TAVOother.tmp");
    ASSERT_EQ(chown(dir.file("TAVOother.tmp").c_str(), 65534, 65534), 0);
  }

  std::vector<std::string> seen;
  ASSERT_TRUE(os().ForEachTempFile(dir.path().c_str(), Collect, &seen));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"TAVO.tmp", "TAVO0000ABCD.tmp"}));

  SetLastError(0);
  EXPECT_FALSE(os().ForEachTempFile(dir.file("missing").c_str(), Collect, &seen));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(ENOENT));
}

// The callback may delete what it is handed, as leftover cleaning does.
TEST(ForEachTempFileTest, TheCallbackMayDeleteEveryEntry) {
  ScratchDir dir;
  for (int i = 0; i < 50; ++i) WriteFileBytes(dir.file("TAVO" + std::to_string(i) + ".tmp"), "");
  struct Ctx {
    std::string dir;
    int deleted = 0;
  } ctx{dir.path()};
  auto remove = [](void* c, const char* name) {
    auto* x = static_cast<Ctx*>(c);
    x->deleted += os().DeleteFile((x->dir + "/" + name).c_str());
  };
  ASSERT_TRUE(os().ForEachTempFile(dir.path().c_str(), remove, &ctx));
  EXPECT_EQ(ctx.deleted, 50);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
