// The tool's commands, shared by the command line and the shell: what a
// command line gives (Args), where a command works (Context), and the
// command table both parse with. Each command returns its exit code or
// throws Failure.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace tavotool {

// Everything any command takes; each parse fills a fresh one.
struct Args {
  std::string file;
  std::string id, key, data, fromFile;            // put, get, del
  std::string out, in;                            // export, import
  std::string format;                             // list, export, import
  std::string days, maxAge = "180";               // compact
  std::string watch;                              // info
  std::string dataSize, dbId = "0", size = "1M";  // create
  std::vector<std::string> texts;                 // id
  std::string topic;                              // help
  // "" is a word too (an empty ID, an empty payload): whether ID and DATA
  // were given at all, filled in once the line is parsed.
  bool idGiven = false, dataGiven = false;
  const CLI::Option* idOption = nullptr;
  const CLI::Option* dataOption = nullptr;
  const CLI::Option* keyOption = nullptr;  // --key of the command parsed; "" is a key too
  const CLI::Option* maxAgeOption = nullptr;
  bool json = false, text = false, raw = false, keys = false, lastWins = false;
  bool repair = false, force = false, bail = false, allowEvict = false, yes = false;
};

// Where a command works: a one-shot run opens FILE for the one command and
// saves its change; in the shell the database stays attached and is saved
// by `save` and at the shell's end.
class Context {
 public:
  Context(Session& s, std::string file) : session(s), file_(std::move(file)) {}
  Context(Session& s, OpenDatabase& shellDb) : session(s), file_(shellDb.arg), shell_(&shellDb) {}

  Session& session;
  // Set by the shell on a terminal: asks the user 'question' and tells
  // whether the answer was yes. Unset, nothing is asked.
  std::function<bool(const std::string& question)> confirm;
  const std::string& file() const { return file_; }
  bool inShell() const { return shell_ != nullptr; }
  OpenDatabase& Db();
  // After a change: a one-shot run saves.
  void Changed();
  // The command's exit code, kExitEvicted when records were evicted for
  // it (reported on stderr).
  int Finish(int code);

 private:
  std::string file_;
  OpenDatabase* shell_ = nullptr;
  std::optional<OpenDatabase> own_;
};

using Command = std::function<int(Context&)>;

// Where the command line is parsed: the one-shot tool (FILE first) or a
// line of the shell (FILE is the shell's).
enum class Mode { kOneShot, kShell };

// Adds the commands of 'mode' to 'app'; the parse leaves the chosen one in
// 'run'. Options are read into 'args' and 'common'.
void AddCommands(CLI::App& app, Mode mode, Args& args, CommonOptions& common, Command& run);
// The usage line of a command ("" for the tool as a whole).
const std::string& UsageOf(const std::string& command, Mode mode);
// The names of the commands of 'mode', for help and completion.
std::vector<std::string> CommandNames(Mode mode);
// The longest data a record may have: a record fits a page's cluster.
uint32_t LargestDataSize();

int CmdCreate(Session& s, const Args& a);
int CmdShell(Session& s, const Args& a);
int CmdRecover(Session& s, const Args& a);
int CmdId(const Args& a);

// Shared by the commands and the shell.
uint64_t IdArgument(const std::string& text);
uint32_t DaysArgument(const std::string& text);

// The info report of FILE, with the live state seen from 'holding' (the
// tool's own attach, not counted) when it has FILE attached.
void ShowInfo(Session& s, const std::string& file, OpenDatabase* holding, bool json);

}  // namespace tavotool
