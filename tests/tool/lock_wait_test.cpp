// A command that waits for a database another process holds: after a
// second it says so once, naming the holder's pid and command line; it
// goes on when the holder lets go, and Ctrl-C ends the wait with exit 130,
// changing nothing. The holder is a real process stopped (SIGSTOP) while it
// holds the database's locks, in a cluster-full receiver.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <tavo/client.hpp>

#include "tool_runner.h"

namespace {

using tooltest::Process;
using tooltest::Result;
using tooltest::Tavo;

class LockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("db.tavo");
    ASSERT_EQ(Tavo({"create", db, "--data-size", "4", "--size", "64K", "--max-size", "64K"}).code,
              0);
    ASSERT_EQ(Tavo({"put", db, "0xC000000000000000", "01020304"}).code, 0);
  }
  void TearDown() override {
    if (holder > 0) {
      kill(holder, SIGKILL);
      testsupport::Wait(holder);
    }
  }

  // Forks a holder that puts IDs sharing their top bits until the cluster
  // is full; its receiver of the message stops the process there, holding
  // the database. Returns once it is stopped. Continued, it finishes its
  // put and saves.
  void StartStoppedHolder() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string file = db;
    holder = testsupport::Spawn([fds, file] {
      close(fds[0]);
      tavo::Host host;
      if (!host.LoadModule(TAVO_MODULE_PATH)) return 2;
      tavo::Database d;
      if (!d.Create(host) || !d.SetMaxSize(64 << 10) || !d.InitDone() || !d.Load(file)) return 3;
      bool stopped = false;
      tavo::Subscription sub = host.OnClusterFull([&](hOBJECT, std::span<const uint8_t>) {
        if (stopped) return;
        stopped = true;
        const char c = 's';
        if (write(fds[1], &c, 1) != 1) _exit(4);
        raise(SIGSTOP);
      });
      const uint8_t data[4] = {1, 2, 3, 4};
      for (uint64_t id = 1; id < 5000 && !stopped; ++id)
        if (!d.Put(id, data)) return 5;
      if (!stopped) return 6;
      return d.Save(file) ? 0 : 7;
    });
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1) << "the holder never filled its cluster";
    close(fds[0]);
    // Stopped: the state letter of /proc/PID/stat is T.
    for (int i = 0; i < 10000 && ProcState(holder) != 'T'; ++i) usleep(1000);
    ASSERT_EQ(ProcState(holder), 'T');
  }
  static char ProcState(pid_t pid) {
    const std::string stat = testsupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
  }
  // What the notice names: the holder's pid and the start of its command
  // line (this test program's, as the holder is a fork of it).
  std::string HolderText() const {
    std::string cmdline = testsupport::ReadFileBytes("/proc/self/cmdline");
    cmdline = cmdline.substr(0, cmdline.find('\0'));
    return "held by pid " + std::to_string(holder) + " (" + cmdline;
  }
  int ContinueHolder() {
    kill(holder, SIGCONT);
    const int code = testsupport::Wait(holder);
    holder = -1;
    return code;
  }

  testsupport::ScratchDir dir;
  std::string db;
  pid_t holder = -1;
};

TEST_F(LockWait, AWaitingCommandNamesTheHolderOnceAndGoesOnWhenItLetsGo) {
  StartStoppedHolder();
  Process get({"get", db, "0xC000000000000000"});
  const std::string notice = get.ReadErrLine(60000);
  EXPECT_EQ(notice.rfind("tavo: " + db + ": waiting for the database's lock, ", 0), 0) << notice;
  EXPECT_NE(notice.find(HolderText()), std::string::npos) << notice;
  EXPECT_NE(notice.find("Ctrl-C stops waiting"), std::string::npos) << notice;

  EXPECT_EQ(ContinueHolder(), 0);
  EXPECT_EQ(get.Finish(), 0) << get.err();
  EXPECT_EQ(get.rest(), "01020304\n");
  EXPECT_EQ(get.err(), "");  // the notice came once
}

TEST_F(LockWait, CtrlCEndsTheWaitWithExit130AndChangesNothing) {
  // A command that would change the database, and one that would save it.
  const std::vector<std::vector<std::string>> commands = {
      {"put", db, "0x8000000000000000", "0a0b0c0d"},
      {"compact", db, "1"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(tooltest::CommandText(args));
    const std::string before = testsupport::ReadFileBytes(db);
    StartStoppedHolder();
    Process tool(args);
    const std::string notice = tool.ReadErrLine(60000);
    ASSERT_NE(notice.find(HolderText()), std::string::npos) << notice;
    kill(tool.pid(), SIGINT);
    EXPECT_EQ(tool.Finish(), 130) << tool.err();
    EXPECT_EQ(tool.err(), "tavo: " + db + ": stopped waiting for the database's lock, " +
                              notice.substr(notice.find("held by"),
                                            notice.find(", for ") - notice.find("held by")) +
                              " (Ctrl-C); nothing was changed\n");
    EXPECT_EQ(testsupport::ReadFileBytes(db), before);

    // The holder kept the lock all along: it finishes its put and saves,
    // and the database is whole, without the interrupted change.
    EXPECT_EQ(ContinueHolder(), 0);
    Result verify = Tavo({"verify", db});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    EXPECT_EQ(Tavo({"get", db, "0x8000000000000000"}).code, 1);
  }
}

// The shell's own Ctrl-C ends the wait of its save at quit, and the waits
// of its clean-up after it (the close waits for the same holder): exit 130
// at once, the file as it was; the change lives on in the database the
// holder keeps, which saves it.
TEST_F(LockWait, CtrlCEndsTheShellsSaveAtQuitAndItsCleanUp) {
  Process shell({"shell", db});
  shell.Send("put 0x4000000000000000 0a0b0c0d");
  ASSERT_EQ(shell.Ask("get 0x4000000000000000"), "0a0b0c0d");
  const std::string before = testsupport::ReadFileBytes(db);
  StartStoppedHolder();  // joins the shell's live database
  shell.Send("quit");
  const std::string notice = shell.ReadErrLine(60000);
  ASSERT_NE(notice.find(HolderText()), std::string::npos) << notice;
  kill(shell.pid(), SIGINT);
  // Each clean-up wait left to run would take the module's 30 s: that is a
  // hang here.
  testsupport::ScopedEnv bound("TAVO_TEST_HANG_SECONDS", "20");
  EXPECT_EQ(shell.Finish(), 130) << shell.err();
  const size_t held = notice.find("held by pid ");
  EXPECT_EQ(shell.err(), "tavo: " + db + ": stopped waiting for the database's lock, " +
                             notice.substr(held, notice.find(", for ") - held) + " (Ctrl-C); " +
                             db + " was not saved\n");
  EXPECT_EQ(testsupport::ReadFileBytes(db), before);
  EXPECT_EQ(ContinueHolder(), 0);
  Result r = Tavo({"get", db, "0x4000000000000000"});
  EXPECT_EQ(r.out, "0a0b0c0d\n") << r.err;
}

// A wait that runs out is "busy", not damage: verify's private load waits
// the whole 30 s for the lock the holder keeps, then says the file was not
// checked. (The one test here that takes the module's long time-out.)
TEST_F(LockWait, AWaitThatRunsOutIsBusyNotDamage) {
  StartStoppedHolder();
  Result r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = r.errLines();
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].rfind("tavo: " + db + ": waiting for the database's lock, " + HolderText(), 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("tavo: " + db + ": busy: the lock was held past the load's time-out", 0),
            0u)
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("; the file was not checked (try again) (errDV_TIMEOUT)"))
      << lines[1];
  EXPECT_EQ(ContinueHolder(), 0);
  r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
