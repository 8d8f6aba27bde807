// The temporary directory from TMPDIR within the caller's limit, unique
// temporary files from the random source, and the listing of leftovers of
// exactly the system's forms that never follows links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kMaxPath = 260;  // the module's buffer for the directory

using namespace tavo::platform;
using namespace platformtest;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

// Sets TMPDIR (or unsets it) for one scope.
class ScopedTmpDir {
 public:
  // The old value is copied into saved_ before setenv runs, because the pointer from getenv may no
  // longer be valid once the environment changes.
  explicit ScopedTmpDir(const std::optional<std::string>& value) {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    if (value)
      setenv("TMPDIR", value->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // Puts back the state found at construction, so a case that fails inside its scope can't leave
  // its TMPDIR to the next one.
  ~ScopedTmpDir() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  // Empty when TMPDIR was unset, which is kept apart from a TMPDIR that was set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST(TempDirectoryTest, HonoursTmpDirWithATrailingSlashWithinTheLimit) {
  // 1 + 257 + 1 = 259 characters, which with the NUL fill a cap of 260 exactly.
  const std::string at259 = "/" + std::string(257, 'd') + "/";  // 259 + NUL fits
  // 1 + 258 = 259 characters without a closing slash. The slash that must be added makes 260 and
  // the NUL 261, one more than kMaxPath.
  const std::string at260 = "/" + std::string(258, 'd');        // 260 with the slash
  const struct {
    std::optional<std::string> tmpdir;
    // Size of the buffer with the NUL included: "/var/x/" has 7 characters, so a cap of 8 succeeds
    // and a cap of 7 fails.
    uint32_t cap;
    std::string expect;  // empty: fails with ENAMETOOLONG
  } cases[] = {
      {std::nullopt, kMaxPath, "/tmp/"},
      {std::string(), kMaxPath, "/tmp/"},
      {std::string("/var/x"), kMaxPath, "/var/x/"},
      {std::string("/var/x/"), kMaxPath, "/var/x/"},
      {at259, kMaxPath, at259},
      {at259, kMaxPath + 100, at259},
      {at260, kMaxPath, ""},
      {at260, kMaxPath + 100, at260 + "/"},
      {std::string("/var/x"), 8, "/var/x/"},
      {std::string("/var/x"), 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.tmpdir ? "TMPDIR=" + *c.tmpdir : "no TMPDIR") + " cap " +
                 std::to_string(c.cap));
    ScopedTmpDir env(c.tmpdir);
    // Filled with '#' rather than zeros, so the NUL that ends the string has to come from the call
    // itself.
    std::vector<char> buf(c.cap + 1, '#');
    uint32_t n = 0;
    const bool ok = Ok(os().TempDirectory(buf.data(), c.cap, &n));
    if (c.expect.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENAMETOOLONG));
    } else {
      EXPECT_TRUE(ok);
      // The reported length leaves out the NUL: 7 for "/var/x/".
      EXPECT_EQ(n, c.expect.size());
      EXPECT_EQ(std::string(buf.data()), c.expect);
    }
  }
}

TEST(UniqueTempFileTest, CreatesNewEmptyOwnerOnlyFilesOfTheLeftoverForm) {
  ScratchDir dir;
  const std::string base = dir.path() + "/";
  char a[kMaxPath], b[kMaxPath];
  ASSERT_TRUE(Ok(os().CreateUniqueTempFile(base.c_str(), "TAVO", a, kMaxPath)));
  // The directory is given without its slash here and with it in the call above; both must give
  // the same form of path.
  ASSERT_TRUE(Ok(os().CreateUniqueTempFile(dir.path().c_str(), "TAVO", b, kMaxPath)));
  for (std::string p : {std::string(a), std::string(b)}) {
    SCOPED_TRACE(p);
    // 16 = 4 for the prefix "TAVO", 8 hex digits and 4 for ".tmp".
    ASSERT_EQ(p.size(), base.size() + 16);
    EXPECT_EQ(p.rfind(base + "TAVO", 0), 0u);
    // The search starts after the prefix and must stop first at the dot, 4 from the end, which
    // proves that all eight characters between are upper-case hex digits.
    EXPECT_EQ(p.find_first_not_of("0123456789ABCDEF", base.size() + 4), p.size() - 4);
    EXPECT_EQ(p.substr(p.size() - 4), ".tmp");
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_STRNE(a, b);
  std::vector<std::string> listed;
  // Captures nothing, so that it converts to a plain function pointer; the vector travels through
  // ctx instead.
  auto collect = [](void* ctx, const char* name) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  };
  ASSERT_TRUE(Ok(os().ForEachLeftover(dir.path().c_str(), "TAVO", collect, &listed)));
  EXPECT_EQ(listed.size(), 2u) << "what the system makes, its sweep must find";

  EXPECT_TRUE(Ok(os().RemoveFile(a)));
  EXPECT_FALSE(std::filesystem::exists(a));
  // Removing a file that is already gone is reported as a failure, not passed over.
  EXPECT_FALSE(Ok(os().RemoveFile(a)));
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
  EXPECT_STREQ(Last().op, "unlink");

  // The name of 260 letters alone overfills the buffer. The directory doesn't exist either, yet
  // the length is the error to be reported.
  const std::string deep = base + std::string(kMaxPath, 'z') + "/";
  EXPECT_FALSE(Ok(os().CreateUniqueTempFile(deep.c_str(), "TAVO", a, kMaxPath)));
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENAMETOOLONG));
  EXPECT_FALSE(Ok(os().CreateUniqueTempFile((base + "missing/").c_str(), "TAVO", a, kMaxPath)));
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
}

// Many names from many processes at once: the random source gives each
// its own, where a fixed seed would have them all try the same ones.
TEST(UniqueTempFileTest, ProcessesStartingTogetherPickDifferentNames) {
  ScratchDir dir;
  constexpr int kChildren = 6;
  // All children are started before the first is waited for, so that their calls can overlap.
  int pids[kChildren];
  for (int& pid : pids)
    pid = testsupport::Spawn([&] {
      char out[kMaxPath];
      return Ok(os().CreateUniqueTempFile(dir.path().c_str(), "TAVO", out, kMaxPath)) ? 0 : 1;
    });
  for (int pid : pids) EXPECT_EQ(testsupport::Wait(pid), 0);
  // Six successes and six directory entries together show that no two children were given the same
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            kChildren);
}

// Copies the name into the caller's vector, so nothing depends on the pointer after the callback
// returns.
void Collect(void* ctx, const char* name) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
}

TEST(ForEachLeftoverTest, ListsOnlyTheUsersRegularFilesOfTheSystemsForm) {
  ScratchDir dir;
  auto file = [&](const char* n) { WriteFileBytes(dir.file(n), "x"); };
  // These two have the full form, the prefix, eight upper-case hex digits and ".tmp", and are the
  // only names expected back.
  file("TAVO0000ABCD.tmp");
  file("TAVOC0FFEE99.tmp");
  // The user's own files that merely look alike stay.
  file("TAVO.tmp");
  file("TAVOnotes.tmp");
  // This and the next three miss the form by their middle part: four digits, lower-case digits,
  // nine digits, and eight letters outside A to F.
  file("TAVO1234.tmp");
  file("TAVO0000abcd.tmp");
  file("TAVO0000ABCDE.tmp");
  file("TAVOGGGGGGGG.tmp");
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
  // Giving a file to another user takes privilege, so this entry is planted only when the test
  // runs as root.
  if (geteuid() == 0) {
    file("TAVOother.tmp");
    ASSERT_EQ(chown(dir.file("TAVOother.tmp").c_str(), 65534, 65534), 0);
  }

  std::vector<std::string> seen;
  ASSERT_TRUE(Ok(os().ForEachLeftover(dir.path().c_str(), "TAVO", Collect, &seen)));
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"TAVO0000ABCD.tmp", "TAVOC0FFEE99.tmp"}));

  // A directory that can't be found is an error for the caller, not an empty listing.
  EXPECT_FALSE(Ok(os().ForEachLeftover(dir.file("missing").c_str(), "TAVO", Collect, &seen)));
  EXPECT_EQ(Last().code(), static_cast<uint32_t>(ENOENT));
}

// The callback may delete what it is handed, as leftover cleaning does.
TEST(ForEachLeftoverTest, TheCallbackMayDeleteEveryEntry) {
  ScratchDir dir;
  for (int i = 0; i < 50; ++i) {
    char name[32];
    // The factor repeats the byte i four times, so i = 1 gives 01010101 and i = 49 gives 31313131:
    // distinct names, each with the eight digits that the listing requires.
    std::snprintf(name, sizeof name, "TAVO%08X.tmp", i * 0x01010101u);
    WriteFileBytes(dir.file(name), "");
  }
  // The callback is handed a bare file name, so the context carries the directory needed to build
  // the full path.
  struct Ctx {
    std::string dir;
    int deleted = 0;
  } ctx{dir.path()};
  auto remove = [](void* c, const char* name) {
    auto* x = static_cast<Ctx*>(c);
    // Adds 1 only for a removal that succeeded, so the total of 50 means that each file was handed
    // over and deleted.
    x->deleted += Ok(os().RemoveFile((x->dir + "/" + name).c_str()));
  };
  ASSERT_TRUE(Ok(os().ForEachLeftover(dir.path().c_str(), "TAVO", remove, &ctx)));
  EXPECT_EQ(ctx.deleted, 50);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
