// The one-shot commands: create, put, get, del, list, export, import,
// info, verify, compact and clear.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace tavotool {

namespace {

constexpr uint32_t kMiB = 0x100000;

std::string Errno() { return std::strerror(errno); }

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// A private copy of a file in the temporary directory, removed with this
// object. Its name never matches the module's leftover-file pattern.
class TempCopy {
 public:
  TempCopy(const std::string& from, const std::string& subject) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavo-verify-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int out = ::mkostemp(name.data(), O_CLOEXEC);
    if (out < 0)
      DbFail(subject, "cannot make a private copy in " + pattern + ": " + Errno(), errFAILURE);
    path_ = name.data();
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      ::close(out);
      DbFail(subject, "cannot open file: " + Errno(), errFAILURE);
    }
    char buf[1 << 16];
    ssize_t n;
    bool ok = true;
    while ((n = ::read(in, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    std::string why = ok ? "" : Errno();
    ::close(in);
    if (::close(out) != 0 && ok) ok = false, why = Errno();
    if (!ok) DbFail(subject, "cannot make a private copy: " + why, errFAILURE);
  }
  ~TempCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Put(Session& s, OpenDatabase& open, uint64_t id, std::span<const uint8_t> data) {
  s.ClearTrace();
  tavo::Status st = open.db.Put(id, data);
  if (!st) DbFail(open.arg, s.Reason("cannot put record " + IdText(id)), st.code());
}

// Reads all of 'in' ("-" or empty: stdin).
std::string ReadInput(const std::string& in) {
  std::unique_ptr<std::FILE, FileCloser> owned;
  std::FILE* f = stdin;
  if (!in.empty() && in != "-") {
    owned.reset(std::fopen(in.c_str(), "rbe"));
    if (!owned) DbFail(in, "cannot read: " + Errno(), errFAILURE);
    f = owned.get();
  }
  std::string text;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  if (std::ferror(f))
    DbFail(in.empty() || in == "-" ? "stdin" : in, "cannot read: " + Errno(), errFAILURE);
  return text;
}

// A one-line progress bar on stderr, drawn only when stderr is a terminal.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(::isatty(2) && total > 0) {}
  void Step(size_t done) {
    if (!shown_) return;
    const int pct = static_cast<int>(done * 100 / total_);
    if (pct == last_) return;
    last_ = pct;
    const int width = 30, filled = pct * width / 100;
    std::fprintf(stderr, "\rimport %3d%% [%.*s%*s] %zu/%zu", pct, filled,
                 "##############################", width - filled, "", done, total_);
    std::fflush(stderr);
  }
  ~Progress() {
    if (shown_ && last_ >= 0) std::fputs("\r\033[K", stderr);
  }

 private:
  size_t total_;
  bool shown_;
  int last_ = -1;
};

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

uint64_t IdArgument(const std::string& text) {
  auto id = ParseId(text);
  if (!id) UsageFail("bad ID '" + text + "' (decimal or 0x hex, unsigned 64-bit)");
  return *id;
}

uint32_t DaysArgument(const std::string& text) {
  auto days = ParseU32(text);
  if (!days || *days == 0) UsageFail("bad number of days '" + text + "' (1 or more)");
  return *days;
}

std::vector<uint8_t> DataArgument(const std::string& subject, const std::string& hex,
                                  uint32_t dataSize) {
  std::vector<uint8_t> data;
  std::string why;
  if (!ParseHex(hex, &data, &why)) UsageFail("bad DATA: " + why);
  if (data.size() != dataSize)
    UsageFail((subject.empty() ? "" : subject + ": ") + "DATA has " + std::to_string(hex.size()) +
              " hex digits; records of this database hold " + std::to_string(dataSize) +
              " bytes (" + std::to_string(2 * uint64_t{dataSize}) + " digits)");
  return data;
}

void WriteRecords(Session& s, OpenDatabase& open, std::FILE* out, bool json) {
  std::vector<uint8_t> data(open.dataSize);
  for (uint32_t ordinal = 0;; ++ordinal) {
    uint64_t id = 0;
    s.ClearTrace();
    tavo::Status st = open.db.Enum(ordinal, &id, data);
    if (st.notFound()) return;
    if (!st) DbFail(open.arg, s.Reason("cannot read record " + std::to_string(ordinal)), st.code());
    std::string line = json ? RecordJson(id, data) : RecordLine(id, data);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

int CmdCreate(Session& s, const CreateArgs& a) {
  auto dataSize = ParseU32(a.dataSize);
  if (!dataSize) UsageFail("bad --data-size '" + a.dataSize + "' (bytes, decimal or 0x hex)");
  auto dbId = ParseU32(a.dbId);
  if (!dbId) UsageFail("bad --db-id '" + a.dbId + "' (32-bit, decimal or 0x hex)");
  auto size = ParseU32(a.size);
  if (!size) UsageFail("bad --size '" + a.size + "' (bytes, decimal or 0x hex)");

  const std::string path = s.Canonical(a.file);
  if (IsLive(path))
    DbFail(a.file, "a live database exists for this file", errOBJECT_ALREADY_EXISTS);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !a.force)
    DbFail(a.file, "file exists; --force replaces it", errOBJECT_ALREADY_EXISTS);

  // A private region: nothing else can meet this database before it is saved.
  OpenDatabase open;
  open.arg = a.file;
  open.path = path;
  open.flags = s.flagsOption().value_or(0);
  open.dataSize = *dataSize;
  tavo::Host& host = s.Host();
  s.ClearTrace();
  tavo::Status r = open.db.Create(host);
  if (r) r = open.db.SetFlags(open.flags);
  if (r) r = open.db.SetMaxSize(s.maxSizeOption().value_or(std::max(kMiB, *size)));
  if (r) r = open.db.InitDone();
  if (r) r = open.db.InitNew(*dbId, *dataSize, *size);
  if (!r) DbFail(a.file, s.Reason("cannot create the database"), r.code());
  s.Save(open);
  return kExitOk;
}

int CmdPut(Session& s, const std::string& file, const std::string& idText,
           const std::string& dataText, bool text) {
  const uint64_t id = IdArgument(idText);
  std::vector<uint8_t> data;
  std::string why;
  if (text) {
    if (!IsUtf8(dataText)) UsageFail("DATA is not UTF-8 text");
    data.assign(dataText.begin(), dataText.end());
  } else if (!ParseHex(dataText, &data, &why)) {
    UsageFail("bad DATA: " + why);
  }
  OpenDatabase open = s.Open(file);
  if (text) {
    if (data.size() > open.dataSize)
      UsageFail(file + ": text of " + std::to_string(data.size()) + " bytes is longer than the " +
                std::to_string(open.dataSize) + " bytes of a record");
    data.resize(open.dataSize, 0);
  } else {
    data = DataArgument(file, dataText, open.dataSize);
  }
  Put(s, open, id, data);
  s.Save(open);
  return kExitOk;
}

int CmdGet(Session& s, const std::string& file, const std::string& idText, bool json) {
  const uint64_t id = IdArgument(idText);
  OpenDatabase open = s.Open(file);
  std::vector<uint8_t> data(open.dataSize);
  s.ClearTrace();
  tavo::Status st = open.db.Get(id, data);
  if (st.notFound())
    throw Failure{kExitNotFound, file + ": no record " + IdText(id) + " (" + st.name() + ")"};
  if (!st) DbFail(file, s.Reason("cannot get record " + IdText(id)), st.code());
  std::printf("%s\n", json ? RecordJson(id, data).c_str() : Hex(data).c_str());
  return kExitOk;
}

int CmdDel(Session& s, const std::string& file, const std::string& idText) {
  const uint64_t id = IdArgument(idText);
  OpenDatabase open = s.Open(file);
  s.ClearTrace();
  tavo::Status st = open.db.Delete(id);
  if (st.notFound())
    throw Failure{kExitNotFound, file + ": no record " + IdText(id) + " (" + st.name() + ")"};
  if (!st) DbFail(file, s.Reason("cannot delete record " + IdText(id)), st.code());
  s.Save(open);
  return kExitOk;
}

int CmdList(Session& s, const std::string& file, bool json) {
  OpenDatabase open = s.Open(file);
  WriteRecords(s, open, stdout, json);
  return kExitOk;
}

int CmdExport(Session& s, const std::string& file, const std::string& out) {
  const bool toStdout = out.empty() || out == "-";
  if (!toStdout && SameFile(out, file)) UsageFail("OUT '" + out + "' is FILE itself");
  OpenDatabase open = s.Open(file);
  if (toStdout) {
    WriteRecords(s, open, stdout, false);
    return kExitOk;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(out.c_str(), "we"));
  if (!f) DbFail(out, "cannot write: " + Errno(), errFAILURE);
  WriteRecords(s, open, f.get(), false);
  if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
    DbFail(out, "cannot write: " + Errno(), errFAILURE);
  if (std::fclose(f.release()) != 0) DbFail(out, "cannot write: " + Errno(), errFAILURE);
  return kExitOk;
}

int CmdImport(Session& s, const std::string& file, const std::string& in) {
  const std::string inName = in.empty() || in == "-" ? "stdin" : in;
  if (inName != "stdin" && SameFile(in, file)) UsageFail("IN '" + in + "' is FILE itself");
  const std::string input = ReadInput(in);
  std::vector<ImportRecord> records;
  size_t badLine = 0;
  std::string why;
  if (!ParseImport(input, &records, &badLine, &why))
    InputFail(inName + ":" + std::to_string(badLine) + ": " + why);
  OpenDatabase open = s.Open(file);
  for (const ImportRecord& r : records) {
    if (r.data.size() != open.dataSize)
      InputFail(inName + ":" + std::to_string(r.line) + ": data has " +
                std::to_string(2 * r.data.size()) + " hex digits; records of " + file + " hold " +
                std::to_string(open.dataSize) + " bytes (" +
                std::to_string(2 * uint64_t{open.dataSize}) + " digits)");
  }
  {
    Progress progress(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      Put(s, open, records[i].id, records[i].data);
      progress.Step(i + 1);
    }
  }
  s.Save(open);
  return kExitOk;
}

int CmdInfo(Session& s, const std::string& file, bool json) {
  const std::string path = s.Canonical(file);
  ScanError err;
  std::optional<FileScan> scan = ScanFile(path, &err);
  if (!scan) DbFail(file, err.what, err.code);
  PrintInfo(stdout, path, *scan, IsLive(path), json);
  return kExitOk;
}

int CmdVerify(Session& s, const std::string& file) {
  const std::string path = s.Canonical(file);
  std::string why = Unreadable(path);
  if (!why.empty()) DbFail(file, "cannot open file: " + why, errFAILURE);
  // A load under FILE's own name would join its live database instead of
  // reading the file; the copy's name meets no live database.
  TempCopy copy(path, file);
  std::optional<tavo::DatabaseHeader> header = ReadHeader(copy.path());
  const bool isDatabase = header && std::memcmp(header->dwSignature, TAVO_FILE_SIGNATURE, 4) == 0;
  tavo::Host& host = s.Host();
  tavo::Database db;
  s.ClearTrace();
  tavo::Status st = db.Create(host);
  if (st)
    st = db.SetMaxSize(
        s.maxSizeOption().value_or(DefaultMaxSize(isDatabase ? header : std::nullopt)));
  if (st) st = db.InitDone();
  if (!st) DbFail(file, s.Reason("cannot create a database object"), st.code());
  s.ClearTrace();
  st = db.Load(copy.path(), tavo::PathMode::kAsGiven);
  if (!st) DbFail(file, s.LoadFailure("damaged", copy.path()), st.code());
  std::printf("ok\n");
  return kExitOk;
}

int CmdCompact(Session& s, const std::string& file, const std::string& maxAge) {
  const uint32_t days = DaysArgument(maxAge);
  OpenDatabase open = s.Open(file);
  tavo::Status st = open.db.SetMaxAgeDays(days);
  if (st) st = open.db.SetFlags(open.flags | FLAG_COMPACT_ON_SAVE);
  if (!st) DbFail(file, s.Reason("cannot set the record lifetime"), st.code());
  s.Save(open);
  return kExitOk;
}

int CmdClear(Session& s, const std::string& file) {
  OpenDatabase open = s.Open(file);
  s.ClearTrace();
  tavo::Status st = open.db.Clear();
  if (!st) DbFail(file, s.Reason("cannot clear"), st.code());
  s.Save(open);
  return kExitOk;
}

}  // namespace tavotool
