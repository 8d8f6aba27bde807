// What every command of the tool shares: exit codes and failures, the host
// with the module, trace routing, and opening and saving FILE.
#pragma once

#include <tavo/client.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_scan.h"

namespace tavotool {

enum ExitCode : int { kExitOk = 0, kExitNotFound = 1, kExitUsage = 2, kExitDatabase = 3 };

// Leaves the running command: main prints "tavo: " + line (and, for a
// usage error, the command's usage line) and exits with 'code'.
struct Failure {
  int code;
  std::string line;
  bool showUsage = false;
};

// A command line that cannot be right, whatever the file holds.
[[noreturn]] void UsageFail(std::string what);
// An input error found after the command line was accepted (an import
// line): exit 2, without the usage line.
[[noreturn]] void InputFail(std::string what);
// A database error: "SUBJECT: WHAT (errNAME)", exit 3.
[[noreturn]] void DbFail(const std::string& subject, const std::string& what, tERROR code);

// The options every command that opens or saves a database may take.
struct CommonOptions {
  int verbosity = 0;    // -v count: 1 errors, 2 notable, 3 progress, 4 everything
  std::string module;   // --module
  std::string maxSize;  // --max-size, empty: the default
  std::string flags;    // --flags, empty: keep the file's
};

// FILE opened for a command: joined to its live database, or loaded.
struct OpenDatabase {
  std::string arg;   // FILE as the user wrote it, for messages
  std::string path;  // canonical name: the database's identity
  tavo::Database db;
  uint32_t dataSize = 0;
  uint32_t flags = 0;  // what the object saves with
};

class Session {
 public:
  explicit Session(CommonOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The host with the module loaded; loaded on first use.
  tavo::Host& Host();

  // The canonical name of FILE; a database error when its directory
  // cannot be resolved.
  std::string Canonical(const std::string& arg);

  // Joins the live database of FILE or loads FILE. The object saves with
  // the file's checksum and scramble bits unless --flags was given, and
  // may grow to --max-size or the default that lets the file open.
  OpenDatabase Open(const std::string& arg);
  // Saves to FILE; a database error when it fails (FILE is left whole).
  void Save(OpenDatabase& open);

  // The flags given with --flags, if any.
  const std::optional<uint32_t>& flagsOption() const { return flags_; }
  const std::optional<uint32_t>& maxSizeOption() const { return maxSize_; }

  // "what failed" and the last error the module traced since the last
  // call of ClearTrace, if any: "cannot load: Load: CheckSum not match ...".
  std::string Reason(const std::string& what) const;
  void ClearTrace() { lastError_.clear(); }
  // Reason() for a failed load of 'path', naming the damage when the
  // tool's own reading of the file finds it.
  std::string LoadFailure(const std::string& what, const std::string& path) const;

  // Counts cluster-full messages of this run's objects; the first one
  // warns on stderr, since the oldest records of the cluster are evicted.
  void WatchEvictions(const std::string& subject);

 private:
  void OnTrace(uint32_t level, std::string_view line);

  CommonOptions opts_;
  std::optional<uint32_t> maxSize_;
  std::optional<uint32_t> flags_;
  uint16_t showUpTo_ = 0;  // highest level shown on stderr; 0 shows none
  std::unique_ptr<tavo::Host> host_;
  std::string lastError_;
  tavo::Subscription evictions_;
  std::string evictionSubject_;
  uint64_t evicted_ = 0;
};

// The default growth cap for a file: enough for any valid file to open.
uint32_t DefaultMaxSize(const std::optional<tavo::DatabaseHeader>& header);

}  // namespace tavotool
