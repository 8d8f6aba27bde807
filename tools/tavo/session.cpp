// Failures, the host and its traces, and opening and saving FILE.
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace tavotool {

namespace {
constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kKeptFlags = FLAG_CHECKSUM | FLAG_SCRAMBLE;

std::string Strip(std::string_view line) {
  // Module lines start with "tavo" and a tab; the tool's own prefix says it.
  if (line.starts_with("tavo\t")) line.remove_prefix(5);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}
}  // namespace

void UsageFail(std::string what) { throw Failure{kExitUsage, std::move(what), true}; }
void InputFail(std::string what) { throw Failure{kExitUsage, std::move(what), false}; }
void DbFail(const std::string& subject, const std::string& what, tERROR code) {
  throw Failure{kExitDatabase, subject + ": " + what + " (" + dv_error_name(code) + ")", false};
}

uint32_t DefaultMaxSize(const std::optional<tavo::DatabaseHeader>& h) {
  if (!h || h->dwDatabaseSize <= h->dwHeaderSize) return kMiB;
  return std::max(kMiB, h->dwDatabaseSize - h->dwHeaderSize);
}

Session::Session(CommonOptions opts) : opts_(std::move(opts)) {
  if (!opts_.maxSize.empty()) {
    maxSize_ = ParseU32(opts_.maxSize);
    if (!maxSize_)
      UsageFail("--max-size: '" + opts_.maxSize +
                "' is not a byte count (decimal or 0x hex, 32-bit)");
  }
  if (!opts_.flags.empty()) {
    std::string why;
    flags_ = ParseFlags(opts_.flags, &why);
    if (!flags_) UsageFail("--flags: " + why);
  }
  static constexpr uint16_t kWindow[] = {0, 300, 400, 500, 0xFFFF};
  showUpTo_ = kWindow[std::clamp(opts_.verbosity, 0, 4)];
}

Session::~Session() = default;

void Session::OnTrace(uint32_t level, std::string_view line) {
  if (level <= 300) lastError_ = Strip(line);
  if (level <= showUpTo_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
}

tavo::Host& Session::Host() {
  if (host_) return *host_;
  host_ = std::make_unique<tavo::Host>();
  if (!*host_) DbFail("tavo", "cannot create the host", errDV_NO_MEMORY);
  // Error traces always pass the window: they explain a failure even when
  // nothing is shown. The rest pass only as far as -v asks.
  host_->SetTraceLevels(1, std::max<uint16_t>(300, showUpTo_));
  host_->SetTraceSink([this](uint32_t level, std::string_view line) { OnTrace(level, line); });
  tavo::Status s = host_->LoadModule(opts_.module);
  if (!s) {
    std::string why = host_->lastError();
    DbFail(host_->modulePath(), "cannot load the module" + (why.empty() ? "" : ": " + why),
           s.code());
  }
  return *host_;
}

std::string Session::Canonical(const std::string& arg) {
  std::string path = tavo::CanonicalPath(arg);
  if (path.empty())
    DbFail(arg, std::string("cannot resolve the file name: ") + std::strerror(errno), errFAILURE);
  if (path.size() >= 520) DbFail(arg, "file name longer than 519 characters", errFAILURE);
  return path;
}

std::string Session::LoadFailure(const std::string& what, const std::string& path) const {
  // The tool's own reading names a damaged body in the file's terms; the
  // module's trace covers the rest (digest, header invariants, capacity).
  ScanError err;
  if (!ScanFile(path, &err)) return what + ": " + err.what;
  return Reason(what);
}

std::string Session::Reason(const std::string& what) const {
  return lastError_.empty() ? what : what + ": " + lastError_;
}

void Session::WatchEvictions(const std::string& subject) {
  evictionSubject_ = subject;
  evictions_ = Host().OnClusterFull([this](hOBJECT, std::span<const uint8_t>) {
    if (evicted_++ == 0)
      std::fprintf(stderr,
                   "tavo: %s: database full, the oldest records of a cluster are evicted "
                   "(a larger --max-size lets it grow)\n",
                   evictionSubject_.c_str());
  });
}

OpenDatabase Session::Open(const std::string& arg) {
  OpenDatabase open;
  open.arg = arg;
  open.path = Canonical(arg);
  const bool live = IsLive(open.path);
  if (!live) {
    // Said plainly before the module says it with a platform error code.
    std::string why = Unreadable(open.path);
    if (!why.empty()) DbFail(arg, "cannot open file: " + why, errFAILURE);
  }
  // The file on disk decides what a save keeps, also when it joins a live
  // database; a live database without a file keeps nothing.
  std::optional<tavo::DatabaseHeader> header = ReadHeader(open.path);
  const bool isDatabase = header && std::memcmp(header->dwSignature, TAVO_FILE_SIGNATURE, 4) == 0;
  open.flags = flags_ ? *flags_ : isDatabase ? header->dwFlags & kKeptFlags : 0;

  tavo::Host& host = Host();
  WatchEvictions(arg);
  ClearTrace();
  tavo::Status s = open.db.Create(host);
  if (s) s = open.db.SetFlags(open.flags);
  if (s)
    s = open.db.SetMaxSize(maxSize_ ? *maxSize_
                                    : DefaultMaxSize(isDatabase ? header : std::nullopt));
  if (s) s = open.db.InitDone();
  if (!s) DbFail(arg, Reason("cannot create a database object"), s.code());
  s = open.db.Load(open.path, tavo::PathMode::kAsGiven);
  if (!s) DbFail(arg, LoadFailure("cannot load", open.path), s.code());
  tavo::DbInfo info;
  s = open.db.Info(&info);
  if (!s) DbFail(arg, Reason("cannot read the database shape"), s.code());
  open.dataSize = info.recordDataSize;
  return open;
}

void Session::Save(OpenDatabase& open) {
  ClearTrace();
  tavo::Status s = open.db.Save(open.path, tavo::PathMode::kAsGiven);
  if (!s) DbFail(open.arg, Reason("cannot save"), s.code());
}

}  // namespace tavotool
