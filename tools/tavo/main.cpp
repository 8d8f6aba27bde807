// The tavo command line: parses the command and its options (CLI11), runs
// the command, and turns failures into one line on stderr and an exit code.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "commands.h"
#include "session.h"

#ifndef TAVO_VERSION_TEXT
#define TAVO_VERSION_TEXT "unknown"
#endif

namespace {

using namespace tavotool;

const std::map<std::string, std::string> kUsage = {
    {"", "tavo COMMAND FILE [ARGS] [OPTIONS]  (tavo --help lists the commands)"},
    {"create",
     "tavo create FILE --data-size N [--db-id N] [--size BYTES] [--max-size BYTES] [--flags LIST] "
     "[--force]"},
    {"put", "tavo put FILE ID DATA [--text] [--flags LIST] [--max-size BYTES]"},
    {"get", "tavo get FILE ID [--json] [--max-size BYTES]"},
    {"del", "tavo del FILE ID [--flags LIST] [--max-size BYTES]"},
    {"list", "tavo list FILE [--json] [--max-size BYTES]"},
    {"export", "tavo export FILE [OUT] [--max-size BYTES]"},
    {"import", "tavo import FILE [IN] [--flags LIST] [--max-size BYTES]"},
    {"info", "tavo info FILE [--json]"},
    {"verify", "tavo verify FILE [--max-size BYTES]"},
    {"compact", "tavo compact FILE [--max-age DAYS] [--flags LIST] [--max-size BYTES]"},
    {"clear", "tavo clear FILE [--flags LIST] [--max-size BYTES]"},
    {"shell", "tavo shell FILE [--flags LIST] [--max-size BYTES]"},
};

const std::string& UsageOf(const CLI::App& app) {
  const auto subs = app.get_subcommands();
  auto it = subs.empty() ? kUsage.end() : kUsage.find(subs.front()->get_name());
  return it == kUsage.end() ? kUsage.at("") : it->second;
}

constexpr const char* kFlagsHelp =
    "flags the save writes: comma list of checksum, scramble, compact-on-save, or none "
    "(default: the file's checksum and scramble)";
constexpr const char* kMaxSizeHelp =
    "growth cap of the cluster area in bytes for this run (default: 1 MiB or the file's size, "
    "whichever is larger)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Tavo record databases: fixed-size records keyed by 64-bit IDs, shared by every process "
      "that opens the same file, saved to and loaded from that file.\n"
      "IDs are decimal or 0x hex; DATA is 2 hex digits per byte of the database's data size.\n"
      "Exit codes: 0 success, 1 record not found, 2 usage error, 3 database error.",
      "tavo"};
  app.fallthrough();  // -v and --module may come after the command too
  app.require_subcommand(1);
  app.set_version_flag("--version", "tavo " TAVO_VERSION_TEXT);

  CommonOptions common;
  app.add_flag(
      "-v,--verbose", common.verbosity,
      "show module traces on stderr: -v errors, -vv notable events, -vvv progress, -vvvv all");
  app.add_option(
      "--module", common.module,
      "the module file to load (default: $TAVO_MODULE, the build tree's, or the installed one)");

  std::string file, id, data, out, in, maxAge = "180";
  bool json = false, text = false;
  CreateArgs create;
  std::function<int(Session&)> run;

  auto command = [&](const char* name, const char* what, std::function<int(Session&)> fn) {
    CLI::App* c = app.add_subcommand(name, what);
    c->add_option("FILE", file, "the database file")->required();
    c->callback([&run, fn] { run = fn; });
    return c;
  };
  auto maxSize = [&](CLI::App* c) { c->add_option("--max-size", common.maxSize, kMaxSizeHelp); };
  auto flags = [&](CLI::App* c) { c->add_option("--flags", common.flags, kFlagsHelp); };

  CLI::App* c =
      command("create", "create a new empty database and save it to FILE", [&](Session& s) {
        create.file = file;
        return CmdCreate(s, create);
      });
  c->add_option("--data-size", create.dataSize, "bytes of data in each record")->required();
  c->add_option("--db-id", create.dbId, "the database's format identifier (default 0)");
  c->add_option("--size", create.size, "requested cluster area in bytes (default 1 MiB)");
  c->add_flag("--force", create.force, "replace an existing FILE");
  maxSize(c), flags(c);

  c = command("put", "add or overwrite a record",
              [&](Session& s) { return CmdPut(s, file, id, data, text); });
  c->add_option("ID", id, "record ID")->required();
  c->add_option("DATA", data, "record data in hex (or text with --text)")->required();
  c->add_flag("--text", text, "DATA is UTF-8 text of at most the data size, zero-padded");
  flags(c), maxSize(c);

  c = command("get", "print a record's data as hex (exit 1 if absent)",
              [&](Session& s) { return CmdGet(s, file, id, json); });
  c->add_option("ID", id, "record ID")->required();
  c->add_flag("--json", json, "print {\"id\": ..., \"data\": ...}");
  maxSize(c);

  c = command("del", "delete a record (exit 1 if absent)",
              [&](Session& s) { return CmdDel(s, file, id); });
  c->add_option("ID", id, "record ID")->required();
  flags(c), maxSize(c);

  c = command("list", "print every record in ascending ID order",
              [&](Session& s) { return CmdList(s, file, json); });
  c->add_flag("--json", json, "one JSON object per line");
  maxSize(c);

  c = command("export", "write every record, in the list format, to OUT or stdout",
              [&](Session& s) { return CmdExport(s, file, out); });
  c->add_option("OUT", out, "output file (default or -: stdout)");
  maxSize(c);

  c = command("import", "add or overwrite the records of IN or stdin, all or none",
              [&](Session& s) { return CmdImport(s, file, in); });
  c->add_option("IN", in, "input in the list format (default or -: stdin)");
  flags(c), maxSize(c);

  c = command("info", "show the file's header, record count, cluster fill and liveness",
              [&](Session& s) { return CmdInfo(s, file, json); });
  c->add_flag("--json", json, "one JSON object");

  c = command("verify", "check the file with every check loading makes",
              [&](Session& s) { return CmdVerify(s, file); });
  maxSize(c);

  c = command("compact", "purge records not read or written for DAYS days, and save",
              [&](Session& s) { return CmdCompact(s, file, maxAge); });
  c->add_option("--max-age", maxAge, "record lifetime in days (default 180)");
  flags(c), maxSize(c);

  c = command("clear", "empty the database and save",
              [&](Session& s) { return CmdClear(s, file); });
  flags(c), maxSize(c);

  c = command("shell", "keep the database attached and run commands read from stdin",
              [&](Session& s) { return CmdShell(s, file); });
  c->footer(
      "Commands, one per line: get ID, put ID DATA, del ID, list, info, save, clear, compact "
      "[DAYS], "
      "quit. At quit or end of input the database is saved when this is the last process "
      "attached.");
  flags(c), maxSize(c);

  // CLI11 would only say that a command is required.
  if (argc > 1 && argv[1][0] != '-' && !kUsage.contains(argv[1])) {
    std::fprintf(stderr, "tavo: unknown command '%s'\nusage: %s\n", argv[1], kUsage.at("").c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "tavo: %s\nusage: %s\n", e.what(), UsageOf(app).c_str());
    return kExitUsage;
  }

  try {
    Session session(common);
    int rc = run(session);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      throw Failure{kExitDatabase,
                    std::string("stdout: cannot write: ") + std::strerror(errno) + " (errFAILURE)"};
    return rc;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "tavo: %s\n", f.line.c_str());
    if (f.showUsage) std::fprintf(stderr, "usage: %s\n", UsageOf(app).c_str());
    return f.code;
  }
}
