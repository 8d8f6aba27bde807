// The tavo command line: parses the command and its options (CLI11), runs
// the command, and turns failures into one line on stderr and an exit code.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "session.h"

#ifndef TAVO_VERSION_TEXT
// Has to be a string literal, since main joins it to "tavo " by placing the two side by side.
#define TAVO_VERSION_TEXT "unknown"
#endif

using namespace tavotool;

namespace {

// The exit codes are repeated here as plain text, so a change to the kExit values has to be made
// here too.
constexpr const char* kDescription =
    "Tavo record databases: fixed-size records keyed by 64-bit IDs, shared by every process that "
    "opens the same file, saved to and loaded from that file.\n"
    "\n"
    "IDs must be spread over all 64 bits. The top bits of an ID choose its cluster (one memory "
    "page), so IDs that share their top bits - counters, timestamps, small numbers - all land in "
    "one cluster, which no growth of the database splits, and evict each other once it is full. "
    "Hashes are well spread: --key TEXT takes the ID from a text key (the first 8 bytes of its "
    "MD5, read little-endian; tavo id TEXT prints it).\n"
    "\n"
    "IDs are decimal or 0x hex; DATA is 2 hex digits per byte of the database's data size. Sizes "
    "take K, M and G (powers of 1024).\n"
    "Exit codes: 0 success, 1 record not found, 2 usage error, 3 database error, 4 done, but "
    "records were evicted to make room, 130 stopped by Ctrl-C while waiting for a database's lock.\n"
    "\n"
    "A command that waits more than a second for a database another process holds says so, "
    "naming the holder's pid and command line; Ctrl-C stops the wait.";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "tavo"};
  app.fallthrough();  // -v, -q and --module may come after the command too
  app.require_subcommand(1);
  app.set_version_flag("--version", "tavo " TAVO_VERSION_TEXT);

  // The parser writes into these through references, so they must stay in scope through app.parse
  // and the run that follows.
  CommonOptions common;
  Args args;
  Command run;
  app.add_flag("-v,--verbose", common.verbosity,
               "-v says what the tool does; -vv adds the module's own trace lines verbatim "
               "(errors and notable events), -vvv its progress, -vvvv everything");
  app.add_flag("-q,--quiet", common.quiet, "print nothing but data and errors");
  app.add_option(
      "--module", common.module,
      "the module file to load (default: $TAVO_MODULE, the build tree's, or the installed one)");
  AddCommands(app, Mode::kOneShot, args, common, run);

  // Looks up the command when called, so after a failed parse it gives that command's usage, or
  // the general one if none was reached. It returns a reference, so UsageOf must return one to a
  // string that outlives the call.
  auto usage = [&]() -> const std::string& {
    const auto subs = app.get_subcommands();
    return UsageOf(subs.empty() ? "" : subs.front()->get_name(), Mode::kOneShot);
  };
  // CLI11 would only say that a command is required.
  if (argc > 1 && argv[1][0] != '-') {
    // Checks the first argument only, and only when it does not begin with a dash; after a leading
    // option the parser itself judges the command.
    const auto names = CommandNames(Mode::kOneShot);
    if (std::find(names.begin(), names.end(), argv[1]) == names.end()) {
      std::fprintf(stderr, "tavo: unknown command '%s'\nusage: %s\n", argv[1],
                   UsageOf("", Mode::kOneShot).c_str());
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version as exceptions too, with exit code 0; app.exit prints their
    // text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "tavo: %s\nusage: %s\n", e.what(), usage().c_str());
    return kExitUsage;
  }

  InstallWaitInterrupt();
  try {
    Session session(common);
    // Until a command says more: the FILE it was given.
    if (!args.file.empty()) session.WaitingFor(args.file, "nothing was changed");
    Context context(session, args.file);
    // Set by the parse, which has required a command by this point.
    int rc = run(context);
    // Buffered output may fail only when flushed, on a full disk for example; without this check
    // the exit code would report success for lost data. The throw lands in the handler below.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      throw Failure{kExitDatabase,
                    std::string("stdout: cannot write: ") + std::strerror(errno) + " (errFAILURE)"};
    return rc;
  } catch (const Failure& f) {
    // Data already printed goes out before the error line, which keeps their order when both
    // streams share a terminal.
    std::fflush(stdout);
    // Asked first, because a stopped wait also arrives as a Failure; its own message and exit code
    // replace those of the failure.
    if (WaitInterrupted()) {
      std::fprintf(stderr, "tavo: %s\n", InterruptedLine().c_str());
      return kExitInterrupted;
    }
    std::fprintf(stderr, "tavo: %s\n", f.line.c_str());
    if (f.showUsage) std::fprintf(stderr, "usage: %s\n", usage().c_str());
    return f.code;
  }
}
