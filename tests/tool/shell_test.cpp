// The shell as people and scripts use it: on a pseudo-terminal with line
// editing, history, Ctrl-C that clears only the line and signals that
// save; in a pipe with errors by line number, exit 1 and --bail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using tooltest::Result;
using tooltest::Tavo;

// The shell on the slave side of a pseudo-terminal.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const std::string& stateHome)
      : what_(tooltest::CommandText(args) + " on a terminal") {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      tooltest::SetToolEnvironment();
      setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
      setenv("TERM", "xterm", 1);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      std::string tool = TAVO_TOOL_PATH;
      argv.push_back(tool.data());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      tooltest::WaitCode(pid_);
    }
    if (master_ >= 0) close(master_);
  }
  pid_t pid() const { return pid_; }
  // Types once the shell reads keys one by one. Its line editor shows the
  // prompt before it leaves the terminal's line mode, and a key that
  // arrives in between is the line discipline's: a Ctrl-D there becomes an
  // end-of-line mark the editor then reads as a NUL, and the shell waits
  // on for good.
  void Type(const std::string& keys) {
    AwaitKeyMode();
    (void)!write(master_, keys.data(), keys.size());
  }
  // Reads until 'text' has appeared since the last call; false on time-out.
  bool Await(const std::string& text, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      if (size_t at = seen_.find(text); at != std::string::npos) {
        seen_.erase(0, at + text.size());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
      all_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& all() const { return all_; }
  // Until the terminal is out of line mode (canonical input off), at most
  // 20 s; the output meanwhile is kept for Await.
  void AwaitKeyMode() {
    const char* slave = ptsname(master_);
    for (int i = 0; slave && i < 4000; ++i) {
      const int fd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios t{};
      const bool read = fd >= 0 && tcgetattr(fd, &t) == 0;
      if (fd >= 0) close(fd);
      if (!read || !(t.c_lflag & ICANON)) return;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        seen_.append(buf, static_cast<size_t>(n));
        all_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Waits (bounded) for the exit, reading the terminal meanwhile: a shell
  // whose output nobody reads blocks once the terminal's buffer is full,
  // and so does its last restore of the terminal's modes.
  int Wait() {
    const auto deadline = tooltest::Clock::now() + tooltest::HangBound();
    int code = -1;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code = tooltest::CodeOf(status);
        break;
      }
      if (tooltest::Clock::now() >= deadline) {
        code = tooltest::WaitBounded(pid_, what_, deadline);
        break;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) all_.append(buf, static_cast<size_t>(n));
        if (n <= 0) usleep(5000);  // EIO once the terminal's last user left
      }
    }
    pid_ = -1;
    return code;
  }

 private:
  std::string what_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_, all_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("db.tavo");
    ASSERT_EQ(Tavo({"create", db, "--data-size", "4"}).code, 0);
    ASSERT_EQ(Tavo({"put", db, "1", "11111111"}).code, 0);
  }
  ScratchDir dir;
  std::string db;
};

TEST_F(ShellTest, CtrlCClearsTheLineKeepsTheUnsavedPutAndSigtermSaves) {
  const std::string saved = ReadFileBytes(db);
  Terminal t({"shell", db}, dir.path());
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("put 5 55555555\r");
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  // Half a line, then Ctrl-C: the line goes, the shell and the put stay.
  t.Type("del 5");
  ASSERT_TRUE(t.Await("del 5")) << t.all();
  t.Type("\x03");
  ASSERT_TRUE(t.Await("^C")) << t.all();
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  // Line editing: "gt 5", three steps left, "e".
  t.Type("gt 5\x1b[D\x1b[D\x1b[De\r");
  ASSERT_TRUE(t.Await("55555555")) << t.all();
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  EXPECT_EQ(ReadFileBytes(db), saved);  // unsaved, but live
  EXPECT_EQ(Tavo({"get", db, "5"}).out, "55555555\n");

  kill(t.pid(), SIGTERM);
  EXPECT_EQ(t.Wait(), 128 + SIGTERM);
  EXPECT_NE(ReadFileBytes(db), saved);
  EXPECT_EQ(Tavo({"get", db, "5"}).out, "55555555\n");  // from the file: nothing is live now
  // The history keeps what was entered, not what Ctrl-C cleared (libedit
  // writes a blank as \040).
  const std::string history = ReadFileBytes(dir.file("tavo/history"));
  EXPECT_NE(history.find("55555555"), std::string::npos) << history;
  EXPECT_EQ(history.find("del"), std::string::npos) << history;
}

TEST_F(ShellTest, CtrlDAndSighupSaveHelpAndCompletionAnswer) {
  {
    Terminal t({"shell", db}, dir.path());
    ASSERT_TRUE(t.Await("tavo> ")) << t.all();
    t.Type("help put\r");
    ASSERT_TRUE(t.Await("--from-file")) << t.all();
    ASSERT_TRUE(t.Await("tavo> ")) << t.all();
    t.Type("imp\t");  // completes to "import "
    ASSERT_TRUE(t.Await("ort ")) << t.all();
    t.Type("\x15put 6 66666666\r");  // Ctrl-U: the completed line goes
    ASSERT_TRUE(t.Await("tavo> ")) << t.all();
    t.Type("\x04");  // Ctrl-D on an empty line
    EXPECT_EQ(t.Wait(), 0) << t.all();
  }
  EXPECT_EQ(Tavo({"get", db, "6"}).out, "66666666\n");
  Terminal t({"shell", db}, dir.path());
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("put 7 77777777\r");
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  kill(t.pid(), SIGHUP);
  EXPECT_EQ(t.Wait(), 128 + SIGHUP);
  EXPECT_EQ(Tavo({"get", db, "7"}).out, "77777777\n");
}

// Every way out saves FILE, also while another process holds the database
// (which keeps it live after the shell): the change is in the file.
TEST_F(ShellTest, QuitCtrlDSigtermAndSighupSaveWhileAnotherProcessHoldsTheDatabase) {
  const struct {
    const char* how;
    std::string keys;  // typed after the put; empty: a signal
    int signal;
    int code;
  } ways[] = {{"quit", "quit\r", 0, 0},
              {"exit", "exit\r", 0, 0},
              {"Ctrl-D", "\x04", 0, 0},
              {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
              {"SIGHUP", "", SIGHUP, 128 + SIGHUP}};
  unsigned id = 100;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    tooltest::Process holder({"shell", db});  // another holder, in a pipe
    ASSERT_EQ(holder.Ask("get 1"), "11111111");
    const std::string before = ReadFileBytes(db);
    Terminal t({"shell", db}, dir.path());
    ASSERT_TRUE(t.Await("tavo> ")) << t.all();
    const std::string idText = std::to_string(++id);
    t.Type("put " + idText + " 0000abcd\r");
    ASSERT_TRUE(t.Await("tavo> ")) << t.all();
    if (way.signal)
      kill(t.pid(), way.signal);
    else
      t.Type(way.keys);
    EXPECT_EQ(t.Wait(), way.code) << t.all();
    EXPECT_NE(ReadFileBytes(db), before);
    // The holder dies without saving: only the file tells.
    kill(holder.pid(), SIGKILL);
    holder.Finish();
    EXPECT_EQ(Tavo({"get", db, idText}).out, "0000abcd\n");
  }
}

TEST_F(ShellTest, ClearOnATerminalAsksNamingTheRecordsCtrlLClearsTheScreen) {
  ASSERT_EQ(Tavo({"put", db, "2", "22222222"}).code, 0);
  Terminal t({"shell", db}, dir.path());
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("\x0c");  // Ctrl-L: the screen, then the prompt again
  ASSERT_TRUE(t.Await("\x1b[H\x1b[2Jtavo> ")) << t.all();
  t.Type("clear\r");
  ASSERT_TRUE(t.Await("clear deletes every record of " + db + " (Ctrl-L clears the screen)"))
      << t.all();
  ASSERT_TRUE(t.Await("delete all 2 records? [y/N] ")) << t.all();
  t.Type("\r");  // the default is no
  ASSERT_TRUE(t.Await("not cleared")) << t.all();
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("get 2\r");
  ASSERT_TRUE(t.Await("22222222")) << t.all();
  t.Type("clear\r");
  ASSERT_TRUE(t.Await("[y/N] ")) << t.all();
  t.Type("y\r");
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("put 3 33333333\r");
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("clear --yes\r");  // no question
  ASSERT_TRUE(t.Await("tavo> ")) << t.all();
  t.Type("list\r");
  t.Type("quit\r");
  EXPECT_EQ(t.Wait(), 0) << t.all();
  EXPECT_EQ(t.all().find("delete all 1 record"), std::string::npos) << t.all();
  EXPECT_EQ(Tavo({"list", db}).out, "");
  // The answer is not history.
  EXPECT_EQ(ReadFileBytes(dir.file("tavo/history")).find("\ny\n"), std::string::npos);

  // A script is not asked.
  ASSERT_EQ(Tavo({"put", db, "4", "44444444"}).code, 0);
  Result r = Tavo({"shell", db}, "clear\nlist\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Tavo({"list", db}).out, "");
}

TEST_F(ShellTest, ExportListAndImportDrawAProgressBarOnATerminal) {
  const std::string out = dir.file("dump.txt");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"export", db, out}, std::vector<std::string>{"list", db},
        std::vector<std::string>{"import", db, out, "--last-wins"}}) {
    Terminal t(args, dir.path());
    ASSERT_TRUE(t.Await(args[0] + " 100% [")) << t.all();
    EXPECT_EQ(t.Wait(), 0) << t.all();
  }
  // Not on a terminal: no bar.
  Result r = Tavo({"export", db, out});
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(ShellTest, APipedScriptReportsFailedLinesAndExitsOne) {
  const std::string script =
      "get 1\n"
      "# a comment\n"
      "put 2 zz\n"
      "put 3 33333333\n"
      "del 99\n"
      "list --format jsonl\n";
  Result r = Tavo({"shell", db}, script);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "11111111\n"
            "{\"id\": \"0x0000000000000001\", \"data\": \"11111111\"}\n"
            "{\"id\": \"0x0000000000000003\", \"data\": \"33333333\"}\n");
  EXPECT_EQ(r.err,
            "tavo: stdin:3: bad DATA: not a hex digit at position 1\n"
            "tavo: stdin:5: " +
                db + ": no record 0x0000000000000063 (errNOT_FOUND)\n");
  // The good lines were kept and saved at the end.
  EXPECT_EQ(Tavo({"get", db, "3"}).out, "33333333\n");

  // --bail stops at the first failure; what came before is saved.
  r = Tavo({"shell", db, "--bail"}, "put 4 44444444\nput 5 5\nput 6 66666666\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_EQ(Tavo({"get", db, "4"}).code, 0);
  EXPECT_EQ(Tavo({"get", db, "6"}).code, 1);
  // A clean script exits 0 with no prompt anywhere.
  r = Tavo({"shell", db}, "get 4\nid hello\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "44444444\n0x762A4BBC2A40415D\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
