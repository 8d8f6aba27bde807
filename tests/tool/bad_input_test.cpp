// Every kind of bad input: its exit code, one clear line (and the usage
// line for a bad command line), and FILE left byte for byte as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using tooltest::Result;
using tooltest::Tavo;

// Collects the entry names into a set, so the order readdir returns them in does not affect a
// comparison. "." and ".." are included, which is harmless because two listings of the same
// directory both have them. A directory that cannot be opened gives an empty set, not a failure.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

struct Case {
  const char* what;
  std::vector<std::string> args;  // "DB" stands for the sound database, "DIR" for its directory
  std::string input;
  // 1 for a record that is not there, 2 for a bad argument or bad import text, 3 when a file
  // cannot be opened, loaded, created or written.
  int code;
  std::string line;  // the start of the one error line
  bool usage;        // followed by the usage line
};

// The cases run one after another on the same files, so a case that changed something would also
// upset those after it. A new case therefore has to be one that fails without writing. The
// contents of the directory and the bytes of the database are compared after each run, so a
// failure is reported with the case that caused it.
TEST(BadInput, EachGivesItsExitCodeAndOneLineAndLeavesFileAsItWas) {
  testsupport::ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", db, "--data-size", "4", "--flags", "checksum,scramble"}).code, 0);
  ASSERT_EQ(Tavo({"put", db, "1", "01020304"}).code, 0);
  // The top byte 0xFF puts this record in cluster 255, the last one, so its bytes end the file.
  // The cut file below depends on that.
  ASSERT_EQ(Tavo({"put", db, "0xFF00000000000000", "05060708"}).code, 0);
  testsupport::WriteFileBytes(dir.file("junk.tavo"),
                              "this is not a database, just text\n" + std::string(100, '.'));
  // The signature is right but nothing follows it, so the load has to fail on the length and not
  // on the signature.
  testsupport::WriteFileBytes(dir.file("short.tavo"), "TAVO");
  std::string cut = ReadFileBytes(db);
  // Five bytes off the end fall inside the record of cluster 255, which is why the expected
  // message names that cluster.
  testsupport::WriteFileBytes(dir.file("cut.tavo"), cut.substr(0, cut.size() - 5));

  const std::string usagePut = "usage: tavo put FILE ID DATA";
  // "short data" shows how the counts relate: 010203 is 6 digits, or 3 bytes, against the 4 bytes
  // given to create. In "bad import line" two good lines come before the bad third one, so the
  // unchanged file also shows that they were not applied.
  const Case cases[] = {
      {"missing file",
       {"get", dir.file("none.tavo"), "1"},
       "",
       3,
       "tavo: " + dir.file("none.tavo") +
           ": cannot open file: No such file or directory (errFAILURE)",
       false},
      {"missing directory",
       {"list", dir.file("no/such/dir.tavo")},
       "",
       3,
       "tavo: " + dir.file("no/such/dir.tavo") + ": cannot resolve the file name",
       false},
      {"a directory",
       {"list", dir.path()},
       "",
       3,
       "tavo: " + dir.path() + ": cannot open file: is a directory",
       false},
      {"bad ID", {"put", "DB", "12ab", "00000000"}, "", 2, "tavo: bad ID '12ab'", true},
      {"ID past 64 bits",
       {"get", "DB", "18446744073709551616"},
       "",
       2,
       "tavo: bad ID '18446744073709551616'",
       true},
      {"hex ID past 64 bits", {"del", "DB", "0x10000000000000000"}, "", 2, "tavo: bad ID", true},
      {"signed ID", {"get", "DB", "+1"}, "", 2, "tavo: bad ID '+1'", true},
      {"empty ID", {"get", "DB", ""}, "", 2, "tavo: bad ID ''", true},
      {"short data",
       {"put", "DB", "1", "010203"},
       "",
       2,
       "tavo: DB: DATA has 6 hex digits; records of this database hold 4 bytes (8 digits)",
       true},
      {"long data",
       {"put", "DB", "1", "0102030405"},
       "",
       2,
       "tavo: DB: DATA has 10 hex digits",
       true},
      {"odd data",
       {"put", "DB", "1", "010203040"},
       "",
       2,
       "tavo: bad DATA: odd number of hex digits (9)",
       true},
      {"not hex",
       {"put", "DB", "1", "0102030g"},
       "",
       2,
       "tavo: bad DATA: not a hex digit at position 8",
       true},
      {"long text",
       {"put", "DB", "1", "abcde", "--text"},
       "",
       2,
       "tavo: DB: text of 5 bytes is longer",
       true},
      {"unknown option",
       {"get", "DB", "1", "--bogus"},
       "",
       2,
       "tavo: The following argument was not expected: --bogus",
       true},
      {"option of another command", {"get", "DB", "1", "--flags", "none"}, "", 2, "tavo: ", true},
      {"unknown flag name",
       {"put", "DB", "1", "00000000", "--flags", "checksum,fast"},
       "",
       2,
       "tavo: --flags: unknown flag 'fast'",
       true},
      {"none with others",
       {"put", "DB", "1", "00000000", "--flags", "none,checksum"},
       "",
       2,
       "tavo: --flags:",
       true},
      {"bad max size",
       {"get", "DB", "1", "--max-size", "1Q"},
       "",
       2,
       "tavo: --max-size: '1Q' is not a size",
       true},
      {"zero max age",
       {"compact", "DB", "--max-age", "0"},
       "",
       2,
       "tavo: bad number of days '0'",
       true},
      {"missing argument", {"put", "DB", "1"}, "", 2, "tavo: DATA is required", true},
      {"unknown command", {"frobnicate", "DB"}, "", 2, "tavo: unknown command 'frobnicate'", true},
      {"bad import line",
       {"import", "DB"},
       "1 aaaaaaaa\n2 bbbbbbbb\n3 cc\n",
       2,
       "tavo: stdin:3: data has 2 hex digits",
       false},
      {"bad file",
       {"get", dir.file("junk.tavo"), "1"},
       "",
       3,
       "tavo: " + dir.file("junk.tavo") +
           ": cannot load: not a database file (no TAVO signature) (errBAD_SIGNATURE)",
       false},
      {"short file",
       {"list", dir.file("short.tavo")},
       "",
       3,
       "tavo: " + dir.file("short.tavo") + ": cannot load: file is shorter than a database header",
       false},
      {"cut file",
       {"put", dir.file("cut.tavo"), "9", "09090909"},
       "",
       3,
       "tavo: " + dir.file("cut.tavo") + ": cannot load: file ends inside a record of cluster 255",
       false},
      {"bad file for info",
       {"info", dir.file("junk.tavo")},
       "",
       3,
       "tavo: " + dir.file("junk.tavo") + ": not a database file",
       false},
      {"existing file for create",
       {"create", "DB", "--data-size", "4"},
       "",
       3,
       "tavo: DB: file exists",
       false},
      {"unwritable OUT",
       {"export", "DB", dir.file("no/such/out.txt")},
       "",
       3,
       "tavo: " + dir.file("no/such/out.txt") +
           ": cannot write: No such file or directory (errFAILURE)",
       false},
      {"OUT is FILE", {"export", "DB", "DB"}, "", 2, "tavo: OUT 'DB' is FILE itself", true},
      {"unreadable IN",
       {"import", "DB", dir.file("none.txt")},
       "",
       3,
       "tavo: " + dir.file("none.txt") + ": cannot read",
       false},
      {"cap below the file",
       {"get", "DB", "1", "--max-size", "4096"},
       "",
       3,
       "tavo: DB: cannot load: ",
       false},
      {"absent record",
       {"del", "DB", "2"},
       "",
       1,
       "tavo: DB: no record 0x0000000000000002 (errNOT_FOUND)",
       false},
  };

  // Both snapshots are taken after the junk, short and cut files are written, so those files
  // belong to the expected listing.
  const std::string before = ReadFileBytes(db);
  const std::set<std::string> names = Names(dir.path());
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // An argument is replaced when the whole of it is "DB", unlike the expected line below, where
    // "DB" stands inside a longer text such as "tavo: DB: file exists".
    for (auto& a : args)
      if (a == "DB") a = db;
    std::string line = c.line;
    for (size_t at; (at = line.find("DB")) != std::string::npos;) line.replace(at, 2, db);
    Result r = Tavo(args, c.input);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    const auto lines = r.errLines();
    // A fatal check, because lines[0] and, for usage cases, lines[1] are indexed below.
    ASSERT_EQ(lines.size(), c.usage ? 2u : 1u) << c.what << "\n" << r.err;
    // rfind with position 0 can match at the start and nowhere else, so this is a prefix test. The
    // rest of the message may vary.
    EXPECT_EQ(lines[0].rfind(line, 0), 0u) << c.what << "\n" << r.err;
    if (lines.size() == 2) {
      // An unknown command has no usage line of its own, so the general one with the word COMMAND
      // is expected.
      const std::string want = c.args[0] == "frobnicate" ? "COMMAND" : c.args[0];
      EXPECT_EQ(lines[1].rfind("usage: tavo " + want, 0), 0u) << c.what << "\n" << r.err;
    }
    // For put the arguments in the usage line are checked too, not just the command name.
    if (c.usage && c.args[0] == "put") {
      EXPECT_EQ(lines[1].rfind(usagePut, 0), 0u) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(db), before) << c.what;
    EXPECT_EQ(Names(dir.path()), names) << c.what << ": a file was left behind or removed";
  }
  // The sound database still holds exactly what it held.
  EXPECT_EQ(Tavo({"list", db}).out, "0x0000000000000001 01020304\n0xFF00000000000000 05060708\n");
}

// A last name of 250 characters is a valid file name: the save's temporary
// name does not grow with it, so the save succeeds and leaves nothing else.
TEST(BadInput, ALongLastNameSaves) {
  testsupport::ScratchDir dir;
  const std::string made = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", made, "--data-size", "4"}).code, 0);
  ASSERT_EQ(Tavo({"put", made, "1", "01020304"}).code, 0);
  // Linux file systems commonly limit a name to 255 bytes. With 250 used, a temporary name made by
  // adding six or more characters to this one would be refused.
  const std::string db = dir.file(std::string(250, 'd'));
  // The file is created under a short name and then renamed, so the put below is the first save
  // made under the long name.
  ASSERT_EQ(rename(made.c_str(), db.c_str()), 0);
  const std::set<std::string> names = Names(dir.path());
  Result r = Tavo({"put", db, "2", "05060708"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The same set of names means that the temporary file is gone and that no other file was added
  // beside the database.
  EXPECT_EQ(Names(dir.path()), names);
  EXPECT_EQ(Tavo({"list", db}).out, "0x0000000000000001 01020304\n0x0000000000000002 05060708\n");
}

}  // namespace
