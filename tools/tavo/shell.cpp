// The shell command: one database kept attached while commands arrive on
// stdin, one per line, answered on stdout.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "text.h"

namespace tavotool {

namespace {

constexpr const char* kCommands =
    "get ID, put ID DATA, del ID, list, info, save, clear, compact [DAYS], quit";

[[noreturn]] void ShellFail(const std::string& what, tERROR code) {
  throw Failure{kExitDatabase, what + " (" + dv_error_name(code) + ")", false};
}

void Want(const std::vector<std::string>& words, size_t min, size_t max, const char* usage) {
  if (words.size() < min || words.size() > max) UsageFail(std::string("usage: ") + usage);
}

uint64_t CountRecords(Session& s, OpenDatabase& open) {
  uint64_t n = 0;
  for (;; ++n) {
    uint64_t id;
    s.ClearTrace();
    tavo::Status st = open.db.Enum(static_cast<uint32_t>(n), &id);
    if (st.notFound()) return n;
    if (!st) ShellFail(s.Reason("cannot count the records"), st.code());
  }
}

// Runs one line; false at quit.
bool RunLine(Session& s, OpenDatabase& open, const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  if (cmd == "quit" || cmd == "exit") {
    Want(w, 1, 1, "quit");
    return false;
  }
  if (cmd == "get") {
    Want(w, 2, 2, "get ID");
    const uint64_t id = IdArgument(w[1]);
    std::vector<uint8_t> data(open.dataSize);
    s.ClearTrace();
    tavo::Status st = open.db.Get(id, data);
    if (st.notFound()) ShellFail("no record " + IdText(id), st.code());
    if (!st) ShellFail(s.Reason("cannot get record " + IdText(id)), st.code());
    std::printf("%s\n", Hex(data).c_str());
  } else if (cmd == "put") {
    Want(w, 2, 3, "put ID DATA");
    const uint64_t id = IdArgument(w[1]);
    std::vector<uint8_t> data = DataArgument("", w.size() > 2 ? w[2] : "", open.dataSize);
    s.ClearTrace();
    tavo::Status st = open.db.Put(id, data);
    if (!st) ShellFail(s.Reason("cannot put record " + IdText(id)), st.code());
  } else if (cmd == "del") {
    Want(w, 2, 2, "del ID");
    const uint64_t id = IdArgument(w[1]);
    s.ClearTrace();
    tavo::Status st = open.db.Delete(id);
    if (st.notFound()) ShellFail("no record " + IdText(id), st.code());
    if (!st) ShellFail(s.Reason("cannot delete record " + IdText(id)), st.code());
  } else if (cmd == "list") {
    Want(w, 1, 1, "list");
    WriteRecords(s, open, stdout, false);
  } else if (cmd == "info") {
    Want(w, 1, 1, "info");
    tavo::DbInfo info;
    s.ClearTrace();
    tavo::Status st = open.db.Info(&info);
    if (!st) ShellFail(s.Reason("cannot read the database shape"), st.code());
    std::printf("%-18s %s\n%-18s %u\n%-18s %u\n%-18s %u\n%-18s %llu\n", "file", open.path.c_str(),
                "dwDatabaseId", info.databaseId, "dwRecordIDSize", info.recordIdSize,
                "dwRecordDataSize", info.recordDataSize, "records",
                static_cast<unsigned long long>(CountRecords(s, open)));
  } else if (cmd == "save") {
    Want(w, 1, 1, "save");
    s.Save(open);
  } else if (cmd == "clear") {
    Want(w, 1, 1, "clear");
    s.ClearTrace();
    tavo::Status st = open.db.Clear();
    if (!st) ShellFail(s.Reason("cannot clear"), st.code());
  } else if (cmd == "compact") {
    Want(w, 1, 2, "compact [DAYS]");
    const uint32_t days = DaysArgument(w.size() > 1 ? w[1] : "180");
    (void)open.db.SetMaxAgeDays(days);
    (void)open.db.SetFlags(open.flags | FLAG_COMPACT_ON_SAVE);
    struct Restore {
      OpenDatabase& o;
      ~Restore() { (void)o.db.SetFlags(o.flags); }
    } restore{open};
    s.Save(open);
  } else {
    UsageFail("unknown command '" + cmd + "' (" + kCommands + ")");
  }
  return true;
}

}  // namespace

int CmdShell(Session& s, const std::string& file) {
  OpenDatabase open = s.Open(file);
  const bool prompt = ::isatty(0);
  std::string line;
  while (true) {
    if (prompt) {
      std::fputs("tavo> ", stdout);
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty() || words[0].starts_with('#')) continue;
    bool more = true;
    try {
      more = RunLine(s, open, words);
    } catch (const Failure& f) {
      std::printf("error: %s\n", f.line.c_str());
    }
    std::fflush(stdout);
    if (!more) break;
  }
  if (prompt && std::cin.eof()) std::fputc('\n', stdout);
  // Saved when this is the last object attached. The usual case is settled
  // here, so a failed save is reported and the file's flags stay those the
  // commands save with. When others seem attached, the module's
  // save-on-close decides at the close itself, under its lock: of shells
  // quitting together, exactly the last one saves.
  if (LiveHolders(open.path) <= 1) {
    s.Save(open);
  } else {
    s.ClearTrace();
    (void)open.db.SetFlags(open.flags | FLAG_SAVE_ON_CLOSE);
    (void)open.db.Close();
    const std::string failed = s.Reason("");
    if (!failed.empty()) DbFail(file, "save at exit failed" + failed, errFAILURE);
  }
  return kExitOk;
}

}  // namespace tavotool
