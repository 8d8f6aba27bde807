// Several tool processes on one database: a shell keeps it live, other
// commands join it, verify still reads the file on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <tavo/client.hpp>

#include "tavo/core/object.h"

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using tooltest::Process;
using tooltest::Result;
using tooltest::Tavo;

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("db.tavo");
    ASSERT_EQ(Tavo({"create", db, "--data-size", "4", "--flags", "checksum"}).code, 0);
    ASSERT_EQ(Tavo({"put", db, "1", "11111111"}).code, 0);
  }
  testsupport::ScratchDir dir;
  std::string db;
};

TEST_F(SharingTest, ShellSeesAPutFromAnotherProcessAndSavesAtQuit) {
  Process shell({"shell", db});
  // The first answer also tells that the shell holds the database.
  ASSERT_EQ(shell.Ask("get 1"), "11111111");
  Result info = Tavo({"info", db});
  EXPECT_NE(info.out.find("live               yes\n"), std::string::npos) << info.out;

  // The put joins the shell's live database and saves it to the file.
  Result r = Tavo({"put", db, "2", "22222222"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(shell.Ask("get 2"), "22222222");

  // The shell's own change is visible to others at once, unsaved.
  shell.Send("put 3 33333333");
  EXPECT_EQ(shell.Ask("get 3"), "33333333");
  EXPECT_EQ(Tavo({"get", db, "3"}).out, "33333333\n");
  EXPECT_EQ(Tavo({"get", db, "3"}).code, 0);

  // A bad line is an error on stderr, named by its line, and the shell
  // goes on (lines 5 to 7).
  shell.Send("put 4 zz");
  shell.Send("get 99");
  shell.Send("frob");
  EXPECT_EQ(shell.Ask("get 3"), "33333333");
  shell.Send("del 2");
  shell.Send("list");
  EXPECT_EQ(shell.ReadLine(), "0x0000000000000001 11111111");
  EXPECT_EQ(shell.ReadLine(), "0x0000000000000003 33333333");
  // info says what the one-shot info says, with the live count of the
  // region (two records) beside the file's (one, as last saved by put).
  shell.Send("info");
  std::vector<std::string> lines;
  for (std::string l; (l = shell.ReadLine()).rfind("fill of", 0) != 0 && l[0] != '<';)
    lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "file               " + tavo::CanonicalPath(db));
  EXPECT_EQ(lines[2], "records            2");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "live               yes"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "live records       2"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "other holders      0"), lines.end());

  // Last one attached: quitting saves, with the flags the file had; the
  // shell fails as a script whose lines failed does.
  shell.Send("quit");
  EXPECT_EQ(shell.Finish(), 1) << shell.err();
  const std::string db2 = db;
  EXPECT_EQ(shell.err(),
            "tavo: stdin:5: bad DATA: not a hex digit at position 1\n"
            "tavo: stdin:6: " +
                db2 +
                ": no record 0x0000000000000063 (errNOT_FOUND)\n"
                "tavo: stdin:7: unknown command 'frob' (get, put, del, list, export, import, info, "
                "verify, compact, clear, save, id, help, quit, exit)\n");
  EXPECT_NE(Tavo({"info", db}).out.find("live               no\n"), std::string::npos);
  EXPECT_EQ(Tavo({"list", db}).out, "0x0000000000000001 11111111\n0x0000000000000003 33333333\n");
  r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"dwFlags\": 1,"), std::string::npos) << r.out;
  EXPECT_EQ(Tavo({"verify", db}).out, "ok\n");
}

TEST_F(SharingTest, EveryShellSavesAtItsEndOfInputLastOrNot) {
  Process first({"shell", db});
  ASSERT_EQ(first.Ask("get 1"), "11111111");
  Process second({"shell", db});
  ASSERT_EQ(second.Ask("get 1"), "11111111");
  second.Send("put 5 55555555");
  ASSERT_EQ(second.Ask("get 5"), "55555555");
  const std::string before = ReadFileBytes(db);
  // Not the last, yet its change is saved: the other holder may end
  // without saving.
  EXPECT_EQ(second.Finish(), 0) << second.err();
  EXPECT_NE(ReadFileBytes(db), before);
  // The last one saves what both did.
  first.Send("put 6 66666666");
  EXPECT_EQ(first.Ask("get 5"), "55555555");
  EXPECT_EQ(first.Finish(), 0) << first.err();
  EXPECT_EQ(Tavo({"get", db, "5"}).out, "55555555\n");
  EXPECT_EQ(Tavo({"get", db, "6"}).out, "66666666\n");
}

TEST_F(SharingTest, VerifyReadsTheDamagedFileWhileTheDatabaseIsLive) {
  Process shell({"shell", db});
  ASSERT_EQ(shell.Ask("get 1"), "11111111");
  EXPECT_EQ(Tavo({"verify", db}).out, "ok\n");
  // The live region is checked too, by the module's own check.
  Result checked = Tavo({"verify", db, "-v"});
  EXPECT_NE(checked.err.find("the live database of " + tavo::CanonicalPath(db) + " is sound"),
            std::string::npos)
      << checked.err;

  // Damage the record's data in the file; the live database stays sound.
  std::string bytes = ReadFileBytes(db);
  const size_t at = bytes.find(std::string("\x11\x11\x11\x11", 4));
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 0x12;
  testsupport::WriteFileBytes(db, bytes);
  Result r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("tavo: " + db +
                            ": damaged: the checksum does not match the contents; tavo recover " +
                            db + " OUT writes what can be read of it (errFAILURE)",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(ReadFileBytes(db), bytes);  // verify writes nothing
  // Info reads the file too, and sees the live database.
  r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"records\": 1, \"live\": true}"), std::string::npos) << r.out;
  // Other commands join the live database, not the damaged file.
  EXPECT_EQ(Tavo({"get", db, "1"}).out, "11111111\n");
  EXPECT_EQ(shell.Ask("get 1"), "11111111");
  // Saving the live database mends the file.
  shell.Send("save");
  EXPECT_EQ(shell.Ask("get 1"), "11111111");
  EXPECT_EQ(Tavo({"verify", db}).out, "ok\n");
  shell.Send("quit");
  EXPECT_EQ(shell.Finish(), 0);
}

TEST_F(SharingTest, CreateRefusesWhileLiveEvenWithForce) {
  Process shell({"shell", db});
  ASSERT_EQ(shell.Ask("get 1"), "11111111");
  const std::string before = ReadFileBytes(db);
  Result r = Tavo({"create", db, "--data-size", "4", "--force"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "tavo: " + db + ": a live database exists for this file (errOBJECT_ALREADY_EXISTS)\n");
  EXPECT_EQ(ReadFileBytes(db), before);
  EXPECT_EQ(shell.Ask("get 1"), "11111111");
}

TEST_F(SharingTest, TwoNamesOfOneFileMeetOneLiveDatabase) {
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  Process shell({"shell", dir.file("link") + "/db.tavo"});
  ASSERT_EQ(shell.Ask("get 1"), "11111111");
  ASSERT_EQ(Tavo({"put", dir.path() + "/./db.tavo", "7", "77777777"}).code, 0);
  EXPECT_EQ(shell.Ask("get 7"), "77777777");
}

TEST_F(SharingTest, ShellCompactAndClear) {
  Process shell({"shell", db});
  ASSERT_EQ(shell.Ask("get 1"), "11111111");
  // Nothing is 180 days old: compact saves and keeps every record.
  EXPECT_EQ(shell.Ask("compact"), "purged 0 records not read or written for 180 days; 1 remain");
  EXPECT_EQ(shell.Ask("get 1"), "11111111");
  shell.Send("compact 0");
  shell.Send("clear");
  shell.Send("list");
  shell.Send("get 1");
  shell.Send("quit");
  EXPECT_EQ(shell.Finish(), 1) << shell.err();
  EXPECT_EQ(shell.rest(), "");
  EXPECT_EQ(shell.err(),
            "tavo: stdin:4: bad number of days '0' (1 or more)\n"
            "tavo: stdin:7: " +
                db + ": no record 0x0000000000000001 (errNOT_FOUND)\n");
  EXPECT_EQ(Tavo({"list", db}).out, "");
  // The compact's save did not leave compact-on-save in the file's flags
  // of the later save at quit.
  Result r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"dwFlags\": 1,"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A live region damaged behind the module's back (records of a cluster out
// of order): verify finds it through the module's check, --repair mends it.
TEST_F(SharingTest, VerifyChecksTheLiveRegionAndRepairMendsIt) {
  tooltest::SetToolEnvironment();
  tavo::Host host;
  ASSERT_TRUE(host.LoadModule());
  tavo::Database live;
  ASSERT_TRUE(live.Create(host));
  ASSERT_TRUE(live.InitDone());
  ASSERT_TRUE(live.Load(db));
  const uint8_t data[4] = {2, 2, 2, 2};
  ASSERT_TRUE(live.Put(2, data));
  // Cluster 0 holds IDs 1 and 2; give the second record the first's ID.
  auto* d = static_cast<tavo::DatabaseObject*>(live.get()->data);
  uint8_t* cluster = d->pMappingView + d->pHeader->dwHeaderSize;
  ASSERT_EQ(cluster[0], 2);
  uint8_t* second = cluster + 4 + d->pHeader->dwRecordSize;
  second[0] = 1;

  Result r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 3) << r.err;
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_EQ(r.errLines()[0].rfind("tavo: " + db + ": the live database has 1 fault", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("verify --repair mends it"), std::string::npos) << r.err;

  r = Tavo({"verify", db, "--repair"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(r.err.find("repaired the live database"), std::string::npos) << r.err;
  r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "ok\n");
}

// --shared-reads is the live database's: a shell that loads the file with
// it keeps it so, a command joining without it still reads that way, and
// one that would load asks for nothing once the database is live.
TEST_F(SharingTest, SharedReadsAreTheLiveDatabasesWhoeverAsked) {
  struct Case {
    std::vector<std::string> shellOptions;
    const char* shown;
  };
  const Case cases[] = {{{}, "no"}, {{"--shared-reads"}, "yes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = {"shell", db};
    args.insert(args.end(), c.shellOptions.begin(), c.shellOptions.end());
    Process shell(args);
    ASSERT_EQ(shell.Ask("get 1"), "11111111");
    const std::string row = std::string("shared reads       ") + c.shown + "\n";
    Result info = Tavo({"info", db});
    EXPECT_NE(info.out.find(row), std::string::npos) << info.out;
    // Asking the opposite changes nothing of the live database.
    Result get = Tavo({"get", db, "1", c.shellOptions.empty() ? "--shared-reads" : "-q"});
    EXPECT_EQ(get.out, "11111111\n") << get.err;
    Result json = Tavo({"info", db, "--json"});
    EXPECT_NE(json.out.find(std::string("\"shared_reads\": ") +
                            (c.shellOptions.empty() ? "false" : "true")),
              std::string::npos)
        << json.out;
    shell.Send("quit");
    EXPECT_EQ(shell.Finish(), 0) << shell.err();
  }
  // Not live: nothing to say.
  EXPECT_EQ(Tavo({"info", db}).out.find("shared reads"), std::string::npos);
}

}  // namespace
