// Failures told in a user's words: what failed, the path, the system's
// reason; one line on stderr, no codes in hex.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tool_runner.h"

namespace {

using tooltest::Result;
using tooltest::Tavo;

constexpr uid_t kNobody = 65534;

// A directory the tool's user owns: as root, the tool runs as nobody, for
// whom a directory's missing write bit counts.
class UserDir {
 public:
  UserDir() {
    char name[] = "/tmp/tavo-user-XXXXXX";
    path_ = mkdtemp(name);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
    }
  }
  ~UserDir() {
    chmod(path_.c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  static void Become() {
    if (geteuid() != 0) return;
    setenv("TMPDIR", "/tmp", 1);  // the suite's own is root's
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
  }

 private:
  std::string path_;
};

TEST(Errors, AReadOnlyDirectoryGivesTheSystemsReasonAndNoHex) {
  UserDir dir;
  const std::string db = dir.path() + "/db.tavo";
  Result r = Tavo({"create", db, "--data-size", "4"}, "", UserDir::Become);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Tavo({"put", db, "1", "01020304"}, "", UserDir::Become).code, 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);

  r = Tavo({"put", db, "2", "05060708"}, "", UserDir::Become);
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  const std::string line = r.errLines()[0];
  EXPECT_EQ(line.rfind("tavo: " + db + ": cannot save: ", 0), 0u) << line;
  EXPECT_NE(line.find(std::strerror(EACCES)), std::string::npos) << line;
  EXPECT_EQ(line.find("0x"), std::string::npos) << line;
  // The file is as it was.
  EXPECT_EQ(Tavo({"get", db, "2"}, "", UserDir::Become).code, 1);
  EXPECT_EQ(Tavo({"get", db, "1"}, "", UserDir::Become).out, "01020304\n");
}

}  // namespace
