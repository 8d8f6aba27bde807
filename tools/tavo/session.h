// What every command of the tool shares: exit codes and failures, the host
// with the module, what the user sees on stderr (-v, -q, module traces),
// opening and saving FILE, and the report of evicted records.
#pragma once

#include <tavo/client.hpp>
#include <tavo/stored_limits.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_scan.h"
#include "waiting.h"

namespace tavotool {

// 4: the command did its work, but records were evicted to make room.
enum ExitCode : int {
  kExitOk = 0,
  kExitNotFound = 1,
  kExitUsage = 2,
  kExitDatabase = 3,
  kExitEvicted = 4,
};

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

// The ID of a text key: the first 8 bytes of the MD5 of its UTF-8 bytes,
// read as a little-endian number.
uint64_t KeyId(std::string_view text);

// Set by the signal handlers of the shell; long loops stop at an interrupt.
extern volatile std::sig_atomic_t g_interrupted;  // SIGINT since the last look
extern volatile std::sig_atomic_t g_terminated;   // SIGTERM or SIGHUP: the signal

// The options every command that opens or saves a database may take.
struct CommonOptions {
  int verbosity = 0;    // -v: what the tool does; -vv and more add module traces
  bool quiet = false;   // -q: data and errors only
  std::string module;   // --module
  std::string maxSize;  // --max-size, empty: the default
  std::string flags;    // --flags, empty: keep the file's
  bool sharedReads = false;  // --shared-reads: a database this command loads reads without the lock
};

// The growth cap of the cluster area a command works with, and where it
// came from.
struct SizeLimit {
  enum Source {
    kOption,     // --max-size of this command
    kStored,     // kept with the file (created or last resized with it)
    kDefault,    // none kept: the tool's default of 1 MiB
    kFileNeeds,  // what the file's own clusters take, above the kept or default one
  };
  uint64_t bytes = 0;
  Source source = kDefault;
  tavo::StoredMaxSize stored;  // what the file keeps, whatever the source
  // "16 MiB, kept with the file", "1 MiB, the default: no size limit kept
  // with the file (...)".
  std::string Describe() const;
};

// FILE opened for a command: joined to its live database, or loaded.
struct OpenDatabase {
  std::string arg;   // FILE as the user wrote it, for messages
  std::string path;  // canonical name: the database's identity
  tavo::Database db;
  uint32_t dataSize = 0;
  uint32_t flags = 0;     // what the object saves with
  bool joined = false;    // attached to a live database another holder had
  uint32_t clusters = 0;  // of the file when it was opened, 0 when unknown
  SizeLimit limit;        // what the object may grow to (a live database: its creator's)
};

class Session {
 public:
  explicit Session(CommonOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The host with the module loaded; loaded on first use.
  tavo::Host& Host();
  // Names FILE in a notice of waiting for its lock from now on, and what a
  // Ctrl-C that ends the wait leaves.
  void WaitingFor(const std::string& arg, const std::string& leaves);

  // The canonical name of FILE; a database error when its directory
  // cannot be resolved.
  std::string Canonical(const std::string& arg);

  // Joins the live database of FILE or loads FILE. The object saves with
  // the file's checksum and scramble bits unless --flags was given, and
  // may grow to --max-size or the default that lets the file open.
  OpenDatabase Open(const std::string& arg);
  // Saves to FILE; a database error when it fails (FILE is left whole).
  void Save(OpenDatabase& open);

  // The size limit a command on FILE (canonical 'path') works with: its
  // --max-size, else the one kept with the file, else 1 MiB; never below
  // what the file's clusters take (as far as its length can justify them).
  SizeLimit LimitFor(const std::string& path, const std::optional<Header>& header,
                     uint64_t fileSize) const;
  // Keeps 'bytes' as the size limit of FILE; a warning, not a failure, when
  // the file system cannot keep it.
  void KeepLimit(const std::string& arg, const std::string& path, uint64_t bytes) const;

  // Objects, in all processes, attached to the live database of the
  // canonical 'path', not counting 'mine'; 0 when it is not live.
  uint32_t Holders(const std::string& path, uint32_t mine = 0);

  // The flags given with --flags, if any.
  const std::optional<uint32_t>& flagsOption() const { return flags_; }
  const std::optional<uint64_t>& maxSizeOption() const { return maxSize_; }
  bool quiet() const { return opts_.quiet; }
  bool verbose() const { return opts_.verbosity >= 1 && !opts_.quiet; }

  // "WHAT: why" with the module's reason for the last failure of 'obj'
  // (its last error, read right after the failing call).
  static std::string Reason(const std::string& what, hOBJECT obj);

  // -v: one line on stderr of what the tool did, in a user's terms.
  void Say(const std::string& line) const;
  // A warning on stderr, unless -q.
  void Warn(const std::string& subject, const std::string& line) const;

  // Reports the records evicted since the last call: one line with the
  // count, the clusters, the cause and the fix, and with -v one line per
  // cluster; true when any were. 'open' is the database they were evicted
  // from (its limit), 'header' that of the file just saved, when known,
  // which lets a line name the cluster by number.
  bool ReportEvictions(const std::string& subject, const OpenDatabase* open,
                       const std::optional<Header>& header);
  // What to do about evictions from 'open' whose IDs share 'sharedBits'
  // top bits: spread the IDs, or a larger limit.
  std::string EvictionFix(const OpenDatabase& open, int sharedBits) const;
  // IDs that agree on this many top bits share a cluster at any size.
  static int MostSharedBits();

 private:
  struct Eviction {
    uint64_t lowId, highId;  // of the full cluster's records
    uint64_t evicted = 0;
    uint32_t messages = 0;
  };
  void OnTrace(uint32_t level, std::string_view line);
  void OnClusterFull(std::span<const uint8_t> records);

  CommonOptions opts_;
  std::optional<uint64_t> maxSize_;
  std::optional<uint32_t> flags_;
  uint16_t showUpTo_ = 0;  // highest trace level shown on stderr; 0 shows none
  std::unique_ptr<tavo::Host> host_;
  std::unique_ptr<WaitWatch> watch_;  // with the host: the lock-waiting notice
  std::string waitSubject_ = "tavo", waitLeaves_;  // what the notice names
  tavo::Subscription evictions_;
  uint32_t recordSize_ = 0;  // of the database the messages come from
  std::vector<Eviction> evicted_;
};

// A new empty file of our own in the temporary directory ($TMPDIR, else
// /tmp), removed with this object. 'what' names it in a failure.
class TempFile {
 public:
  TempFile(const std::string& subject, const char* what);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the descriptor; a database error when the writes did not land.
  void Close(const std::string& subject);

 private:
  std::string path_;
  int fd_ = -1;
};

// A private copy of a file in the temporary directory, removed with this
// object: a load under FILE's own name would join its live database
// instead of reading the file. It copies the file's length at the open
// and no more, whatever the file does meanwhile.
class TempCopy {
 public:
  TempCopy(const std::string& from, const std::string& subject);
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

// The record count of the attached database, found by asking for
// ordinals (about 2 log2(n) calls).
uint64_t CountRecords(Session& s, OpenDatabase& open);

// A one-line progress bar on stderr, drawn only when stderr is a terminal.
class Progress {
 public:
  Progress(const char* what, uint64_t total, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Step(uint64_t done);

 private:
  const char* what_;
  uint64_t total_;
  bool shown_;
  int last_ = -1;
};

}  // namespace tavotool
