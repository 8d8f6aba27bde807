// Files the user protected and links other users planted, through the
// tool: a read-only database is not replaced, a replaced one keeps its
// mode, and another user's link in a shared sticky directory is never
// written through by create --force or import.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "tool/tool_runner.h"

namespace {

using tooltest::Result;
using tooltest::Tavo;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ProtectedFiles, AReadOnlyDatabaseIsRefusedNamedAndLeftAlone) {
  testsupport::ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", db, "--data-size", "4"}).code, 0);
  ASSERT_EQ(Tavo({"put", db, "0x1234567890ABCDEF", "01020304"}).code, 0);
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  const std::string before = testsupport::ReadFileBytes(db);

  Result r = Tavo({"put", db, "0x2234567890ABCDEF", "05060708"});
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find(db), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::strerror(EACCES)), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFileBytes(db), before);
  EXPECT_EQ(ModeOf(db), 0444u);

  // Writable again, with bits of the user's choosing: they stay exactly.
  ASSERT_EQ(chmod(db.c_str(), 0604), 0);
  r = Tavo({"put", db, "0x2234567890ABCDEF", "05060708"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ModeOf(db), 0604u);
  EXPECT_EQ(Tavo({"get", db, "0x2234567890ABCDEF"}).out, "05060708\n");
}

// A shared sticky directory such as /tmp, in which another user planted
// "v.tavo" as a link to a file of the victim's: the tool run by the victim
// refuses to write through it, and the victim's file stays as it was.
TEST(PlantedLinks, AnotherUsersLinkInAStickyDirectoryIsNeverWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  char name[] = "/tmp/tavo-sticky-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string shared = name;
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  testsupport::ScratchDir own;
  const std::string victim = own.file("mine.tavo");
  ASSERT_EQ(Tavo({"create", victim, "--data-size", "4"}).code, 0);
  ASSERT_EQ(Tavo({"put", victim, "0x1234567890ABCDEF", "01020304"}).code, 0);
  const std::string precious = testsupport::ReadFileBytes(victim);
  const std::string link = shared + "/v.tavo";
  ASSERT_EQ(testsupport::RunChild([&] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
              return symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 1;
            }),
            0);
  const std::string dump = own.file("in.dump");
  testsupport::WriteFileBytes(
      dump,
      "# tavo-dump 1 format=list data-size=4 db-id=0 flags=none\n0x3234567890ABCDEF 0A0B0C0D\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"create --force", {"create", link, "--data-size", "4", "--force"}},
                        Case{"import", {"import", link, dump}}}) {
    SCOPED_TRACE(c.what);
    Result r = Tavo(c.args);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find(link), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::ReadFileBytes(victim), precious);
  }
  std::error_code ec;
  std::filesystem::remove_all(shared, ec);
}

}  // namespace
