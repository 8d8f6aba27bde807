// Failures, the host and its traces, opening and saving FILE, and the
// eviction report built from the cluster-full messages.
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace tavotool {

// A signal handler may write a volatile sig_atomic_t while ordinary code reads it. The shell
// clears g_interrupted before each line it reads, while g_terminated keeps the signal's number,
// which CmdShell raises again after saving.
volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_terminated = 0;

namespace {

constexpr uint64_t kMiB = 0x100000;
// The header bits that Open carries over to the object when --flags is not given; other bits of
// the file's flags are masked off.
constexpr uint32_t kKeptFlags = FLAG_CHECKSUM | FLAG_SCRAMBLE;

// Built byte by byte, so the pointer needs no alignment and the result does not depend on the
// host's byte order: 01 02 00 00 gives 0x201.
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Load64(const uint8_t* p) { return Load32(p) | uint64_t{Load32(p + 4)} << 32; }

// Falls back to 4096 when sysconf gives no usable answer, so callers can count its trailing zeros
// and mask with it without a check for zero.
uint64_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

}  // namespace

void UsageFail(std::string what) { throw Failure{kExitUsage, std::move(what), true}; }
void InputFail(std::string what) { throw Failure{kExitUsage, std::move(what), false}; }
void DbFail(const std::string& subject, const std::string& what, tERROR code) {
  throw Failure{kExitDatabase, subject + ": " + what + " (" + dv_error_name(code) + ")", false};
}

std::string SizeLimit::Describe() const {
  const std::string size = SizeText(bytes);
  switch (source) {
    case kOption:
      return size + ", given with --max-size";
    case kStored:
      return size + ", kept with the file";
    case kFileNeeds:
      return size + ", what the file's clusters take (" +
             (stored.stored() ? "the file keeps " + SizeText(stored.bytes) : stored.Describe()) +
             ")";
    case kDefault:
      break;
  }
  return size + ", the default: " + stored.Describe();
}

SizeLimit Session::LimitFor(const std::string& path, const std::optional<Header>& h,
                            uint64_t fileSize) const {
  SizeLimit limit;
  limit.stored = tavo::ReadStoredMaxSize(path.c_str());
  // An explicit --max-size returns here, before the raise to what the file needs, so it is used as
  // given even when the file's clusters take more.
  if (maxSize_) {
    limit.bytes = *maxSize_, limit.source = SizeLimit::kOption;
    return limit;
  }
  if (limit.stored.stored())
    limit.bytes = limit.stored.bytes, limit.source = SizeLimit::kStored;
  else
    limit.bytes = kMiB, limit.source = SizeLimit::kDefault;
  // The sizes are unsigned: without the last test, a database size below the header size would
  // wrap to a huge need in the subtraction below.
  if (!h || !IsDatabaseHeader(*h) || h->dwDatabaseSize <= h->dwHeaderSize) return limit;
  // Clusters bigger than a page cost pages the file's bytes cannot show
  // are needed: count them by the page.
  Header paged = *h;
  // With 4 KiB pages, 64 KiB clusters are counted as 4 KiB each, while 1 KiB clusters keep their
  // own size. Only the copy changes; the caller's header stays as read.
  paged.dwClusterSize = static_cast<uint32_t>(std::min<uint64_t>(h->dwClusterSize, PageSize()));
  // The smaller of what the header claims and what the file's length supports, so a header alone
  // cannot raise the limit. With the 1 MiB default, a claim of 8 MiB in a file that supports 3 MiB
  // gives 3 MiB.
  const uint64_t needs =
      std::min<uint64_t>(h->dwDatabaseSize - h->dwHeaderSize, ClusterAreaOfFile(paged, fileSize));
  if (needs > limit.bytes) limit.bytes = needs, limit.source = SizeLimit::kFileNeeds;
  return limit;
}

void Session::KeepLimit(const std::string& arg, const std::string& path, uint64_t bytes) const {
  const int e = tavo::WriteStoredMaxSize(path.c_str(), static_cast<uint32_t>(bytes));
  if (e == 0) return;
  // Save comes here after the database is already written, so a limit that cannot be kept is worth
  // a warning but must not turn the command into a failure.
  Warn(arg, "warning: the size limit of " + SizeText(bytes) + " is not kept with the file: " +
                (e == ENOTSUP ? std::string("its file system keeps no extended attributes")
                              : std::strerror(e)) +
                "; later commands use 1 MiB unless given --max-size");
}

Session::Session(CommonOptions opts) : opts_(std::move(opts)) {
  if (!opts_.maxSize.empty()) {
    // An empty option string means the option was not given and leaves maxSize_ unset. The bound
    // of UINT32_MAX is what lets Open and KeepLimit narrow the value to 32 bits without loss.
    maxSize_ = ParseSize(opts_.maxSize, UINT32_MAX);
    if (!maxSize_)
      UsageFail("--max-size: '" + opts_.maxSize +
                "' is not a size (bytes, decimal or 0x hex, or with K, M or G; below 4 GiB)");
  }
  if (!opts_.flags.empty()) {
    std::string why;
    flags_ = ParseFlags(opts_.flags, &why);
    if (!flags_) UsageFail("--flags: " + why);
    if ((*flags_ & FLAG_SCRAMBLE) && !(*flags_ & FLAG_CHECKSUM))
      Warn("--flags",
           "warning: scramble without checksum hides nothing: the scrambler starts from the "
           "digest, which is zero without checksum, so the body is written as it is; use "
           "checksum,scramble (and file permissions: scrambling is not encryption)");
  }
  // -v speaks for the tool; from -vv the module's own traces follow.
  static constexpr uint16_t kWindow[] = {0, 0, 400, 500, 0xFFFF};
  // No -v and a single -v both give 0, -vv gives 400, -vvv 500 and four or more 0xFFFF. The clamp
  // keeps the index inside the table for any count.
  showUpTo_ = kWindow[std::clamp(opts_.verbosity, 0, 4)];
  if (opts_.quiet) showUpTo_ = 0;
}

Session::~Session() = default;

void Session::Say(const std::string& line) const {
  if (opts_.verbosity >= 1 && !opts_.quiet) std::fprintf(stderr, "tavo: %s\n", line.c_str());
}

void Session::Warn(const std::string& subject, const std::string& line) const {
  if (!opts_.quiet) std::fprintf(stderr, "tavo: %s: %s\n", subject.c_str(), line.c_str());
}

// The line is a view that need not end in a NUL, so it is written by length rather than with a
// string format.
void Session::OnTrace(uint32_t level, std::string_view line) {
  if (level <= showUpTo_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
}

tavo::Host& Session::Host() {
  if (host_) return *host_;
  host_ = std::make_unique<tavo::Host>();
  if (!*host_) DbFail("tavo", "cannot create the host", errDV_NO_MEMORY);
  if (showUpTo_ > 0) host_->SetTraceLevels(1, showUpTo_);
  // The sink is installed before LoadModule so that traces from the load itself are shown too. It
  // captures this, as the cluster-full callback does, which holds because a Session can be neither
  // copied nor moved.
  host_->SetTraceSink([this](uint32_t level, std::string_view line) { OnTrace(level, line); });
  tavo::Status s = host_->LoadModule(opts_.module);
  if (!s) {
    std::string why = host_->lastError();
    DbFail(host_->modulePath(), "cannot load the module" + (why.empty() ? "" : ": " + why),
           s.code());
  }
  watch_ = std::make_unique<WaitWatch>(opts_.quiet);
  // WaitingFor may have run before there was a watch, as it does in Open; the names it stored are
  // handed over here.
  watch_->SetSubject(waitSubject_, waitLeaves_);
  evictions_ = host_->OnClusterFull(
      [this](hOBJECT, std::span<const uint8_t> records) { OnClusterFull(records); });
  return *host_;
}

void Session::WaitingFor(const std::string& arg, const std::string& leaves) {
  waitSubject_ = arg, waitLeaves_ = leaves;
  if (watch_) watch_->SetSubject(arg, leaves);
}

std::string Session::Canonical(const std::string& arg) {
  std::string path = tavo::CanonicalPath(arg);
  if (path.empty())
    DbFail(arg, std::string("cannot resolve the file name: ") + std::strerror(errno), errFAILURE);
  if (path.size() >= 520) DbFail(arg, "file name longer than 519 characters", errFAILURE);
  return path;
}

// Only a message that starts with "cannot " loses its head, up to the first colon and space:
// "cannot load a.db: bad digest" with WHAT "cannot load" becomes "cannot load: bad digest". With
// no object or no text, WHAT stands alone.
std::string Session::Reason(const std::string& what, hOBJECT obj) {
  const char* text = obj ? dv_object_last_error(obj) : nullptr;
  std::string message = text ? text : "";
  // The module says "cannot <operation> <name>: <reason>"; the line the
  // tool prints names FILE as the user wrote it and says what failed.
  if (message.starts_with("cannot "))
    if (const size_t at = message.find(": "); at != std::string::npos) message.erase(0, at + 2);
  return message.empty() ? what : what + ": " + message;
}

uint32_t Session::Holders(const std::string& path, uint32_t mine) {
  tavo::Database probe;
  uint32_t holders = 0;
  uint32_t size = 0;
  // The probe only takes the file name and asks for the property; it never loads. The chain stops
  // at the first failure, so the probe's last error is still that of the failing call when Reason
  // reads it.
  if (!probe.Create(Host()) || !probe.SetFileName(path, tavo::PathMode::kAsGiven) ||
      dv_property_get(probe.get(), PROP_LIVE_HOLDERS, &holders, sizeof holders, &size) < 0 ||
      size != sizeof holders)
    DbFail(path, Reason("cannot tell whether a live database exists", probe.get()), errFAILURE);
  // Clamped because the counts are unsigned: 1 holder with 2 of our own gives 0 rather than
  // wrapping.
  return holders > mine ? holders - mine : 0;
}

void Session::OnClusterFull(std::span<const uint8_t> records) {
  // Open sets recordSize_ once it knows the database's shape; while it is zero the last record
  // cannot be located, so the message is ignored.
  if (recordSize_ == 0 || records.size() < recordSize_) return;
  const uint64_t low = Load64(records.data());
  // The range is read from the first and last records alone, which relies on the records being
  // ordered by ID with the ID in their first 8 bytes. With 24-byte records, a 240-byte message has
  // its last ID at offset 216.
  const uint64_t high = Load64(records.data() + records.size() - recordSize_);
  const uint64_t gone = tavo::RecordsEvictedFrom(records, recordSize_);
  // Clusters hold disjoint ID ranges: a message whose range meets an
  // earlier one is the same cluster again.
  for (Eviction& e : evicted_) {
    // Two ranges meet when each starts no later than the other ends: 15 to 30 meets 10 to 20 and
    // widens it to 10 to 30, while 21 to 30 becomes an entry of its own.
    if (low <= e.highId && high >= e.lowId) {
      e.lowId = std::min(e.lowId, low), e.highId = std::max(e.highId, high);
      e.evicted += gone, e.messages++;
      return;
    }
  }
  evicted_.push_back({low, high, gone, 1});
}

std::string Session::EvictionFix(const OpenDatabase& open, int sharedBits) const {
  if (sharedBits >= MostSharedBits())
    return "these IDs share their top " + std::to_string(sharedBits) +
           " bits, so no growth can spread them over more clusters. IDs must be spread over all "
           "64 bits (hashes are): --key TEXT makes the ID from a text key";
  // Doubled in 64 bits and then capped at the largest whole-page size that fits 32 bits: 16 MiB
  // suggests 32 MiB, and 3 GiB suggests 0xFFFFF000 with 4 KiB pages.
  const uint64_t larger = std::min<uint64_t>(open.limit.bytes * 2, UINT32_MAX & ~(PageSize() - 1));
  std::string fix = "a larger limit lets it grow: tavo resize " + open.arg + " --max-size " +
                    SizeArgument(larger);
  if (open.joined)
    fix += " (the live database keeps its creator's capacity until its last holder closes it)";
  return fix;
}

// For 4 KiB pages this is 31 - 12 = 19: the cluster count stays below 2^20, so at most 19 top bits
// can choose a cluster. For 16 KiB pages it is 17.
int Session::MostSharedBits() {
  // Sizes are 32-bit, so a region has fewer than 2^32 / page clusters:
  // IDs that agree on that many top bits share a cluster at any size.
  return 31 - std::countr_zero(PageSize());
}

bool Session::ReportEvictions(const std::string& subject, const OpenDatabase* open,
                              const std::optional<Header>& header) {
  if (evicted_.empty()) return false;
  uint64_t total = 0;
  int shared = 0;  // the most top bits the IDs of one evicting cluster share
  for (const Eviction& e : evicted_) {
    total += e.evicted;
    // The bits shared by the lowest and highest ID are shared by every ID between them: 0x1000 and
    // 0x1FFF differ by 0x0FFF, which leaves 52. The maximum is taken because one such tight
    // cluster is enough to make growth useless as advice.
    shared = std::max(shared, e.lowId == e.highId ? 64 : std::countl_zero(e.lowId ^ e.highId));
  }
  // -v: one line per cluster.
  for (const Eviction& e : evicted_) {
    std::string line = std::to_string(e.evicted) + (e.evicted == 1 ? " record" : " records") +
                       " evicted from the full cluster of IDs " + IdText(e.lowId) + "…" +
                       IdText(e.highId);
    if (header && IsDatabaseHeader(*header) && header->dwIndexBits < 32)
      line += " (cluster " + std::to_string(tavo_cluster_of(e.lowId, header->dwIndexBits)) +
              " of " + std::to_string(header->dwClusters) + ")";
    Say(subject + ": " + line);
  }
  std::string line = std::to_string(total) + (total == 1 ? " record" : " records") +
                     " evicted from " + std::to_string(evicted_.size()) +
                     (evicted_.size() == 1 ? " full cluster" : " full clusters") +
                     ": the database is at its size limit";
  if (open) line += " (" + open->limit.Describe() + ")";
  if (open)
    line += "; " + EvictionFix(*open, shared);
  else if (shared >= MostSharedBits())
    line += "; IDs must be spread over all 64 bits: --key TEXT makes the ID from a text key";
  if (!verbose()) line += "; -v names the clusters";
  Warn(subject, line);
  // Forgetting the reported entries makes the next call cover only later evictions; in a shell the
  // session outlives many commands.
  evicted_.clear();
  return true;
}

OpenDatabase Session::Open(const std::string& arg) {
  OpenDatabase open;
  open.arg = arg;
  open.path = Canonical(arg);
  WaitingFor(arg, "nothing was changed");
  // Asked before this command attaches an object of its own, so any holder counted is somebody
  // else's and 'mine' can stay 0.
  open.joined = Holders(open.path) > 0;
  uint64_t fileSize = 0;
  std::optional<Header> header;
  std::string why;
  // The descriptor serves only to check the file and learn its length, and is closed at once.
  // Failure to open is tolerated for a live database, which can be joined without a readable file.
  const int fd = OpenRegular(open.path, &why, &fileSize);
  if (fd >= 0) {
    ::close(fd);
    header = ReadHeader(open.path);
  } else if (!open.joined) {
    // Said plainly before the module says it with a platform error code.
    DbFail(arg, "cannot open file: " + why, errFAILURE);
  }
  // The file on disk decides what a save keeps, also when it joins a live
  // database; a live database without a file keeps nothing.
  const bool isDatabase = header && IsDatabaseHeader(*header);
  if (isDatabase) open.clusters = header->dwClusters;
  open.flags = flags_ ? *flags_ : isDatabase ? header->dwFlags & kKeptFlags : 0;
  open.limit = LimitFor(open.path, header, fileSize);
  const uint64_t maxSize = open.limit.bytes;
  // LimitFor has already raised the limit to what the file's length supports, so this holds only
  // when the header reserves more than that. A header of 64 MiB over a file that supports 2 MiB is
  // refused, and the message names --max-size 67108864. Giving --max-size skips the test.
  if (!open.joined && !maxSize_ && isDatabase && header->dwDatabaseSize > header->dwHeaderSize &&
      header->dwDatabaseSize - header->dwHeaderSize > maxSize)
    DbFail(arg,
           "the file's header reserves " + SizeText(header->dwDatabaseSize - header->dwHeaderSize) +
               " of clusters, more than its " + std::to_string(fileSize) +
               " bytes can need; --max-size " +
               std::to_string(header->dwDatabaseSize - header->dwHeaderSize) +
               " opens it at that size",
           errFAILURE);

  tavo::Host& host = Host();
  tavo::Status s = open.db.Create(host);
  // Each step runs only while the ones before it succeeded, so s ends up holding the first
  // failure. The settings go in before InitDone, which completes the object's setup.
  if (s) s = open.db.SetFlags(open.flags);
  if (s) s = open.db.SetMaxSize(static_cast<uint32_t>(maxSize));
  if (s && opts_.sharedReads) s = open.db.SetSharedReads(true);
  if (s) s = open.db.InitDone();
  if (!s) DbFail(arg, Reason("cannot create a database object", open.db.get()), s.code());
  s = open.db.Load(open.path, tavo::PathMode::kAsGiven);
  if (!s) {
    // The tool's own reading names a damaged body in the file's terms; the
    // module's reason covers the rest (digest, header invariants, capacity).
    ScanError err;
    // Only a load from the file can be explained by scanning the file, so a joined database goes
    // straight to the module's reason. So does a file the scan finds no fault with.
    if (!open.joined && !ScanFile(open.path, &err))
      DbFail(arg, "cannot load: " + err.what, s.code());
    DbFail(arg, Reason("cannot load", open.db.get()), s.code());
  }
  tavo::DbInfo info;
  s = open.db.Info(&info);
  if (!s) DbFail(arg, Reason("cannot read the database shape", open.db.get()), s.code());
  open.dataSize = info.recordDataSize;
  // A record takes its ID, its data and a trailer; OnClusterFull steps by this sum, so leaving out
  // a part would make it read the wrong bytes as the last ID.
  recordSize_ = info.recordIdSize + info.recordDataSize + TAVO_RECORD_TRAILER;
  if (open.joined)
    Say("attached to the live database of " + open.path +
        " (it keeps the capacity its creator "
        "gave it)");
  else if (isDatabase)
    Say("loaded " + open.path + ": " + std::to_string(header->dwClusters) +
        (header->dwClusters == 1 ? " cluster" : " clusters") + " of " +
        std::to_string(info.recordDataSize) + "-byte records; size limit " + open.limit.Describe());
  return open;
}

void Session::Save(OpenDatabase& open) {
  const auto start = std::chrono::steady_clock::now();
  WaitingFor(open.arg, open.arg + " was not saved" +
                           (open.joined ? " (the live database keeps the changes made)" : ""));
  tavo::Status s = open.db.Save(open.path, tavo::PathMode::kAsGiven);
  if (!s) DbFail(open.arg, Reason("cannot save", open.db.get()), s.code());
  // The counting below can still wait for the lock; from here on, a Ctrl-C notice must say that
  // the file is already saved.
  WaitingFor(open.arg, open.arg + " is saved");
  // A --max-size given to a command that writes FILE is its limit from now on.
  if (open.limit.source == SizeLimit::kOption &&
      !(open.limit.stored.stored() && open.limit.stored.bytes == open.limit.bytes)) {
    KeepLimit(open.arg, open.path, open.limit.bytes);
    // Read back so that a second Save of the same object finds the limit kept and does not write
    // it again; if keeping it failed, the next Save tries once more.
    open.limit.stored = tavo::ReadStoredMaxSize(open.path.c_str());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // The header is read again and the records counted only for the -v lines, after the time was
  // taken, so neither adds to the reported milliseconds.
  if (!verbose()) return;
  std::optional<Header> saved = ReadHeader(open.path);
  const uint32_t clusters = saved && IsDatabaseHeader(*saved) ? saved->dwClusters : 0;
  if (open.clusters && clusters > open.clusters)
    Say("grew from " + std::to_string(open.clusters) + " to " + std::to_string(clusters) +
        " clusters");
  if (clusters) open.clusters = clusters;
  Say("saved " + std::to_string(CountRecords(*this, open)) + " records to " + open.path + " in " +
      std::to_string(ms) + " ms");
}

TempFile::TempFile(const std::string& subject, const char* what) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavo-" + what + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp replaces the X's in place, hence the writable, NUL-terminated buffer, and creates the
  // file open for its owner only. The descriptor is not inherited by programs started later.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0)
    DbFail(subject,
           std::string("cannot make a private file in ") + pattern + ": " + std::strerror(errno),
           errFAILURE);
  path_ = name.data();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::Close(const std::string& subject) {
  // The descriptor is given up before close is called, so even when close fails and this throws,
  // the destructor does not close it again and still removes the file.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0)
    DbFail(subject, "cannot write " + path_ + ": " + std::strerror(errno), errFAILURE);
}

TempCopy::TempCopy(const std::string& from, const std::string& subject) : file_(subject, "verify") {
  std::string why;
  uint64_t size = 0;
  const int in = OpenRegular(from, &why, &size);
  if (in < 0) DbFail(subject, "cannot open file: " + why, errFAILURE);
  char buf[1 << 16];
  uint64_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    // Reading never asks for more than what is left of the length taken at the open, so a file
    // that keeps growing cannot prolong the copy.
    const ssize_t n = ::read(in, buf, std::min<uint64_t>(sizeof buf, left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;  // a file cut short meanwhile: the copy is what there was
      break;
    }
    left -= static_cast<uint64_t>(n);
    // A write may take only part of the buffer: of 100 bytes it may take 60, and the next turn
    // sends the other 40. A failed write counts as 0, so the -1 never moves the position back.
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(file_.fd(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      done += std::max<ssize_t>(w, 0);
    }
  }
  // The reason is saved before the input is closed, because close may change errno. When DbFail
  // then throws, file_ is already complete, so its destructor removes the partial copy.
  const std::string failure = ok ? "" : std::strerror(errno);
  ::close(in);
  if (!ok) DbFail(subject, "cannot make a private copy of the file: " + failure, errFAILURE);
  file_.Close(subject);
}

uint64_t CountRecords(Session& s, OpenDatabase& open) {
  uint64_t n = 0;
  if (tavo::Status st = open.db.Count(&n); !st)
    DbFail(open.arg, s.Reason("cannot count the records", open.db.get()), st.code());
  return n;
}

// Requiring a total above zero also protects the division in Step.
Progress::Progress(const char* what, uint64_t total, bool quiet)
    : what_(what), total_(total), shown_(!quiet && ::isatty(2) && total > 0) {}

void Progress::Step(uint64_t done) {
  if (!shown_) return;
  const int pct = static_cast<int>(done * 100 / total_);
  // Redraws only when the whole percent changes, so a loop may call this for each record without
  // flooding the terminal.
  if (pct == last_) return;
  last_ = pct;
  // At 50 percent, 15 marks are cut from the string of 30 and an empty string is padded to the
  // other 15 columns. This expects 'done' not to exceed the total. The leading carriage return
  // draws each state over the last.
  const int width = 30, filled = pct * width / 100;
  std::fprintf(stderr, "\r%s %3d%% [%.*s%*s] %llu/%llu", what_, pct, filled,
               "##############################", width - filled, "",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
  std::fflush(stderr);
}

Progress::~Progress() {
  // last_ is still -1 when nothing was drawn; then there is no line to erase.
  if (shown_ && last_ >= 0) std::fputs("\r\033[K", stderr);
}

}  // namespace tavotool
