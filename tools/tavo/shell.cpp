// The shell: one database kept attached while commands arrive, one per
// line, parsed by the same command table as the command line. On a
// terminal: line editing, history and completion (libedit), Ctrl-C clears
// the line; elsewhere: no prompt, errors with their line number.
#include <histedit.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "commands.h"
#include "text.h"

#ifdef __SANITIZE_ADDRESS__
// libedit keeps the names and help texts of functions added with EL_ADDFN
// (wcsdup) past el_end: its leak, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:wcsdup\n"; }
#endif

namespace tavotool {

namespace {

// The character a Ctrl-C becomes once its signal has interrupted a read.
constexpr wchar_t kInterruptChar = L'\x03';

// A Ctrl-C also ends a wait for the database's lock (the command then fails).
extern "C" void OnInterrupt(int) {
  InterruptWaits();
  g_interrupted = 1;
}
extern "C" void OnTerminate(int sig) { g_terminated = sig; }

// Handlers without SA_RESTART, so a blocked read returns and the shell
// looks at the flags.
void InstallHandlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// Waits until 'fd' can be read; false when a signal came first (its flag
// is set). The signals are blocked from the look at the flags to the wait,
// which unblocks them atomically: one that arrives in between is not lost
// to a read that would then block for good.
bool WaitReadable(int fd) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  int r = 0;
  while (!g_interrupted && !g_terminated) {
    pollfd p{fd, POLLIN, 0};
    r = ppoll(&p, 1, nullptr, &old);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
  }
  const bool ready = !g_interrupted && !g_terminated;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ready;
}

// $XDG_STATE_HOME/tavo/history, else ~/.local/state/tavo/history; the
// directories are made (owner only) when missing. Empty when there is no
// home to keep it in.
std::string HistoryPath() {
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  std::string dir = base + "/tavo";
  for (size_t at = 1; at <= dir.size(); ++at)
    if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
  return dir + "/history";
}

// Lines from a pipe or file: read(2) straight, so a signal interrupts the
// wait and the loop can save and leave.
class PipeLines {
 public:
  // False at the end of input or when a signal asks to stop.
  bool Next(std::string* line) {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (eof_) {
        if (buf_.empty()) return false;
        *line = std::exchange(buf_, "");
        return true;
      }
      if (!WaitReadable(0)) return false;
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        eof_ = true;
      else
        buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
  bool eof_ = false;
};

// The terminal: libedit with history, completion and our own reads.
class Editor {
 public:
  explicit Editor(std::vector<std::pair<std::string, std::vector<std::string>>> completions)
      : completions_(std::move(completions)) {
    std::setlocale(LC_CTYPE, "");
    el_ = el_init("tavo", stdin, stdout, stderr);
    hist_ = history_init();
    HistEvent ev;
    history(hist_, &ev, H_SETSIZE, 1000);
    history(hist_, &ev, H_SETUNIQUE, 1);
    historyPath_ = HistoryPath();
    if (!historyPath_.empty()) history(hist_, &ev, H_LOAD, historyPath_.c_str());
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_SIGNAL, 0);
    el_set(
        el_, EL_PROMPT, +[](EditLine* el) -> char* { return Of(el)->prompt_.data(); });
    el_set(el_, EL_HIST, history, hist_);
    el_set(el_, EL_GETCFN, &Editor::ReadChar);
    el_set(el_, EL_ADDFN, "tavo-complete", "complete a command or option", &Editor::Complete);
    el_set(el_, EL_BIND, "^I", "tavo-complete", nullptr);
    el_set(el_, EL_ADDFN, "tavo-interrupt", "clear the line", &Editor::Interrupt);
    el_set(el_, EL_BIND, "^C", "tavo-interrupt", nullptr);
    el_set(el_, EL_BIND, "^L", "ed-clear-screen", nullptr);
    el_source(el_, nullptr);  // the user's ~/.editrc
  }
  ~Editor() {
    SaveHistory();
    history_end(hist_);
    el_end(el_);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // Asks 'question' on a line of its own (kept out of the history); true
  // for an answer that starts with y or Y.
  bool Ask(const std::string& question) {
    // The prompt is the question's last line; the lines before it are
    // printed as they are.
    const size_t nl = question.rfind('\n');
    if (nl != std::string::npos) {
      std::fwrite(question.data(), 1, nl + 1, stdout);
      std::fflush(stdout);
    }
    prompt_ = nl == std::string::npos ? question : question.substr(nl + 1);
    std::string answer;
    const bool got = Next(&answer, false);
    prompt_ = "tavo> ";
    const size_t at = answer.find_first_not_of(" \t");
    return got && at != std::string::npos && (answer[at] == 'y' || answer[at] == 'Y');
  }

  // False at Ctrl-D on an empty line, or when a signal asks to stop.
  bool Next(std::string* line, bool remember = true) {
    for (;;) {
      int count = 0;
      const char* got = el_gets(el_, &count);
      if (g_terminated) return false;
      if (!got || count <= 0) {
        if (count < 0 && errno == EINTR) continue;
        std::fputc('\n', stdout);
        return false;
      }
      *line = got;
      while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
      if (remember && line->find_first_not_of(" \t") != std::string::npos) {
        HistEvent ev;
        history(hist_, &ev, H_ENTER, line->c_str());
      }
      return true;
    }
  }
  void SaveHistory() {
    HistEvent ev;
    if (!historyPath_.empty()) history(hist_, &ev, H_SAVE, historyPath_.c_str());
  }

 private:
  static Editor* Of(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<Editor*>(self);
  }

  // One character from the terminal. A Ctrl-C arrives as SIGINT, which
  // interrupts the read: it comes back as the key bound to clearing the
  // line. SIGTERM and SIGHUP end the read for good.
  static int ReadChar(EditLine*, wchar_t* out) {
    std::mbstate_t state{};
    for (;;) {
      if (!WaitReadable(0)) {
        if (g_terminated) return -1;
        g_interrupted = 0;
        *out = kInterruptChar;
        return 1;
      }
      char c;
      const ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? 0 : -1;
      const size_t r = std::mbrtowc(out, &c, 1, &state);
      if (r == static_cast<size_t>(-2)) continue;  // more bytes of one character
      if (r == static_cast<size_t>(-1)) {
        state = {};
        *out = static_cast<unsigned char>(c);
      }
      return 1;
    }
  }

  static unsigned char Interrupt(EditLine* el, int) {
    const LineInfo* li = el_line(el);
    std::fputs("^C\n", stdout);
    el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    el_deletestr(el, static_cast<int>(li->lastchar - li->buffer));
    return CC_REDISPLAY;
  }

  static unsigned char Complete(EditLine* el, int) {
    Editor* self = Of(el);
    const LineInfo* li = el_line(el);
    const std::string before(li->buffer, li->cursor);
    const size_t start = before.find_last_of(" \t") + 1;  // npos + 1 == 0
    const std::string word = before.substr(start);
    std::vector<std::string> words;
    std::string why;
    SplitWords(before.substr(0, start), &words, &why);
    std::vector<std::string> candidates;
    for (const auto& [name, options] : self->completions_) {
      if (words.empty() || (words.size() == 1 && words[0] == "help")) {
        if (name.starts_with(word)) candidates.push_back(name);
      } else if (name == words[0] && word.starts_with("-")) {
        for (const std::string& o : options)
          if (o.starts_with(word)) candidates.push_back(o);
      }
    }
    if (candidates.empty()) return CC_REFRESH_BEEP;
    // The longest common start of the candidates.
    std::string common = candidates[0];
    for (const std::string& c : candidates)
      while (!c.starts_with(common)) common.pop_back();
    if (candidates.size() == 1) common += ' ';
    if (common.size() > word.size()) {
      el_insertstr(el, common.substr(word.size()).c_str());
      return CC_REFRESH;
    }
    std::fputc('\n', stdout);
    for (const std::string& c : candidates) std::printf("%s  ", c.c_str());
    std::fputc('\n', stdout);
    return CC_REDISPLAY;
  }

  EditLine* el_ = nullptr;
  History* hist_ = nullptr;
  std::string prompt_ = "tavo> ";
  std::string historyPath_;
  std::vector<std::pair<std::string, std::vector<std::string>>> completions_;
};

// The commands and their options, as completion offers them.
std::vector<std::pair<std::string, std::vector<std::string>>> CompletionTable() {
  Args a;
  CommonOptions common;
  Command run;
  CLI::App app;
  AddCommands(app, Mode::kShell, a, common, run);
  std::vector<std::pair<std::string, std::vector<std::string>>> table;
  for (const std::string& name : CommandNames(Mode::kShell)) {
    std::vector<std::string> options;
    for (const CLI::Option* o : app.get_subcommand(name)->get_options())
      for (const std::string& l : o->get_lnames()) options.push_back("--" + l);
    table.emplace_back(name, std::move(options));
  }
  return table;
}

void Help(const std::string& topic) {
  Args a;
  CommonOptions common;
  Command run;
  CLI::App app("Commands of the shell; help COMMAND describes one.", "tavo");
  AddCommands(app, Mode::kShell, a, common, run);
  if (!topic.empty()) {
    const auto names = CommandNames(Mode::kShell);
    if (std::find(names.begin(), names.end(), topic) == names.end())
      UsageFail("help: unknown command '" + topic + "'");
    std::fputs(app.get_subcommand(topic)->help().c_str(), stdout);
    return;
  }
  std::printf(
      "Commands (help COMMAND for one; Ctrl-C clears the line, Ctrl-D or quit saves "
      "and leaves):\n");
  for (const std::string& name : CommandNames(Mode::kShell))
    std::printf("  %-8s %s\n", name.c_str(), app.get_subcommand(name)->get_description().c_str());
}

// Runs one line; -1 at quit, else its exit code.
int RunLine(Session& s, OpenDatabase& open, std::vector<std::string> words, Editor* editor) {
  const auto names = CommandNames(Mode::kShell);
  if (std::find(names.begin(), names.end(), words[0]) == names.end()) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    throw Failure{kExitUsage, "unknown command '" + words[0] + "' (" + list + ")"};
  }
  Args a;
  CommonOptions common;
  Command run;
  CLI::App app("", "tavo");
  app.require_subcommand(1);
  AddCommands(app, Mode::kShell, a, common, run);
  std::reverse(words.begin(), words.end());  // CLI11 takes them last first
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    const auto subs = app.get_subcommands();
    std::fputs(subs.empty() ? app.help().c_str() : subs.front()->help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const auto subs = app.get_subcommands();
    throw Failure{kExitUsage,
                  std::string(e.what()) + " (usage: " +
                      UsageOf(subs.empty() ? "" : subs.front()->get_name(), Mode::kShell) + ")"};
  }
  if (app.got_subcommand("help")) {
    Help(a.topic);
    return kExitOk;
  }
  Context c(s, open);
  if (editor) c.confirm = [editor](const std::string& q) { return editor->Ask(q); };
  return run(c);
}

}  // namespace

int CmdShell(Session& s, const Args& args) {
  OpenDatabase open = s.Open(args.file);
  const bool tty = ::isatty(0);
  InstallHandlers();
  std::optional<Editor> editor;
  PipeLines pipe;
  if (tty) editor.emplace(CompletionTable());
  size_t lineNo = 0;
  bool failed = false, evicted = false;
  std::string line;
  while (!g_terminated) {
    g_interrupted = 0;
    if (!(tty ? editor->Next(&line) : pipe.Next(&line))) break;
    ++lineNo;
    std::vector<std::string> words;
    std::string why;
    try {
      if (!SplitWords(line, &words, &why)) throw Failure{kExitUsage, why};
      if (words.empty() || words[0].starts_with('#')) continue;
      const int rc = RunLine(s, open, words, tty ? &*editor : nullptr);
      std::fflush(stdout);
      if (rc < 0) break;
      evicted = evicted || rc == kExitEvicted;
    } catch (const Failure& f) {
      std::fflush(stdout);
      const std::string text = ClearWaitInterrupted() ? InterruptedLine() : f.line;
      if (tty)
        std::fprintf(stderr, "tavo: %s\n", text.c_str());
      else
        std::fprintf(stderr, "tavo: stdin:%zu: %s\n", lineNo, text.c_str());
      failed = true;
      if (args.bail && !tty) break;
    }
  }
  editor.reset();  // the terminal as it was, the history saved
  // quit, exit, Ctrl-D, the end of a script, SIGTERM and SIGHUP save,
  // whoever else holds the database: what the shell changed is in the
  // file, not only in a live region that may end with another holder.
  s.Save(open);
  if (const int sig = g_terminated) {
    // Leave as the signal asked, now that the changes are saved.
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  if (failed && !tty) return 1;
  return evicted ? kExitEvicted : kExitOk;
}

}  // namespace tavotool
