// The commands: their table (names, options, usage lines) for the command
// line and the shell, and create, put, get, del, list, export, import,
// verify, compact, clear, save and id.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "crowding.h"
#include "format/header.h"
#include "dump.h"
#include "sync_cmd.h"
#include "text.h"

namespace tavotool {

namespace {

// Serves as the default where no size is given: the limit of a file that import creates from a
// dump without a max-size, the least default limit of create, and the start StartArea grants
// without asking what the records need.
constexpr uint64_t kMiB = 0x100000;
// The flags that travel with a dump. Export masks the database's flags with this and import masks
// the header's again, so a dump edited by hand cannot bring other bits into the new file.
constexpr uint32_t kKeptFlags = FLAG_CHECKSUM | FLAG_SCRAMBLE;

// Reads errno at the moment of the call, so it has to come right after the call that failed;
// another library call in between may replace the value.
std::string Errno() { return std::strerror(errno); }

// A cluster of a new database is one page, so this value decides the largest record and the
// rounding of sizes. sysconf answers -1 on failure, which would become a huge number when cast;
// 4096 stands in then.
uint64_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// Closes on every way out, including an exception from DbFail. It drops the result of fclose, so
// CmdExport takes the stream back and closes it itself to see a late write error.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The usage line of each command on the command line; the shell's drops
// "tavo " and FILE.
const std::map<std::string, std::string> kUsage = {
    {"", "tavo COMMAND FILE [ARGS] [OPTIONS]  (tavo --help lists the commands)"},
    {"create",
     "tavo create FILE --data-size N [--db-id N] [--size BYTES] [--max-size BYTES] [--flags LIST] "
     "[--force]"},
    {"put",
     "tavo put FILE ID DATA [--text] [--key TEXT] [--from-file PATH] [--flags LIST] "
     "[--max-size BYTES] "
     "[--shared-reads]"},
    {"get", "tavo get FILE ID [--key TEXT] [--json | --text | --raw] [--max-size BYTES] "
     "[--shared-reads]"},
    {"del", "tavo del FILE ID [--key TEXT] [--flags LIST] [--max-size BYTES] "
     "[--shared-reads]"},
    {"list", "tavo list FILE [--format list|jsonl|csv] [--text] [--json] [--max-size BYTES] "
     "[--shared-reads]"},
    {"export", "tavo export FILE [OUT] [--format list|jsonl|csv] [--text] [--max-size BYTES] "
     "[--shared-reads]"},
    {"import",
     "tavo import FILE [IN] [--format list|jsonl|csv] [--key] [--last-wins] [--allow-evict] "
     "[--flags LIST] [--max-size BYTES] "
     "[--shared-reads]"},
    {"info", "tavo info FILE [--json] [--watch SECONDS]"},
    {"verify", "tavo verify FILE [--repair] [--max-size BYTES] "
     "[--shared-reads]"},
    {"compact", "tavo compact FILE [DAYS] [--max-age DAYS] [--flags LIST] [--max-size BYTES] "
     "[--shared-reads]"},
    {"clear", "tavo clear FILE [--yes] [--flags LIST] [--max-size BYTES] "
     "[--shared-reads]"},
    {"shell", "tavo shell FILE [--bail] [--flags LIST] [--max-size BYTES] "
     "[--shared-reads]"},
    {"resize", "tavo resize FILE --max-size BYTES"},
    {"recover", "tavo recover DAMAGED OUT [--force]"},
    {"id", "tavo id TEXT..."},
    {"sync",
     "tavo sync FILE --redis HOST:PORT --fleet NAME [--password-file PATH] [--stream-len N] "
     "[--shards S] [--timeout MS] [--no-save]"},
    {"save", "tavo save"},
    {"help", "tavo help [COMMAND]"},
    {"quit", "tavo quit"},
    {"exit", "tavo exit"},
};

// Both lists must name the commands AddCommands registers for their mode; a command added there
// needs its name here and a line in kUsage too.
const std::vector<std::string> kOneShotCommands = {
    "create", "put",     "get",   "del",    "list",    "export", "import", "info",
    "verify", "compact", "clear", "resize", "recover", "shell",  "id",     "sync"};
const std::vector<std::string> kShellCommands = {"get",    "put",  "del",    "list",    "export",
                                                 "import", "info", "verify", "compact", "clear",
                                                 "save",   "id",   "help",   "quit",    "exit"};

// Reads all of 'in' ("-" or empty: stdin).
std::string ReadInput(const std::string& in) {
  // Stays empty for stdin, so returning or throwing does not close a stream that this function did
  // not open.
  std::unique_ptr<std::FILE, FileCloser> owned;
  std::FILE* f = stdin;
  const bool fromStdin = in.empty() || in == "-";
  if (!fromStdin) {
    owned.reset(std::fopen(in.c_str(), "rbe"));
    if (!owned) DbFail(in, "cannot read: " + Errno(), errFAILURE);
    f = owned.get();
  }
  std::string text;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread gives 0 at the end of the input and on an error alike. Without this test a dump cut off
  // by a read error would be taken for a complete one.
  if (std::ferror(f)) DbFail(fromStdin ? "stdin" : in, "cannot read: " + Errno(), errFAILURE);
  return text;
}

// Compares device and inode, not names, so a symbolic or hard link to the same file is recognised
// too. A path that cannot be examined counts as different, which lets export write to an OUT that
// does not exist yet.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A missing record has an exit code of its own, so scripts can tell it from a database failure;
// that is why this throws directly and does not go through DbFail.
[[noreturn]] void NotFound(const std::string& file, uint64_t id) {
  throw Failure{kExitNotFound, file + ": no record " + IdText(id) + " (errNOT_FOUND)"};
}

// The ID a command names: ID, or the hash of --key TEXT. With --key the
// first positional word is the next argument (DATA for put).
uint64_t TargetId(Args& a, bool takesData) {
  // Whether a word was given is taken from the parser's count, not from the string, so an empty
  // DATA still counts as given. The fields set here are read by CmdPut afterwards, and the callers
  // pass their own copy of Args because this function rewrites it.
  a.idGiven = a.idOption && a.idOption->count() > 0;
  a.dataGiven = a.dataOption && a.dataOption->count() > 0;
  if (a.keyOption && a.keyOption->count() > 0) {
    // The parser fills ID before DATA. In "put FILE --key k 00ff" the word 00ff lands in ID, and
    // it is moved to DATA here. With two words, or with --from-file (takesData is false), nothing
    // is moved and the next line refuses the ID.
    if (takesData && !a.dataGiven && a.idGiven) {
      a.data = std::exchange(a.id, "");
      a.dataGiven = true, a.idGiven = false;
    }
    if (a.idGiven) UsageFail("give either ID or --key TEXT, not both");
    return KeyId(a.key);
  }
  if (!a.idGiven) UsageFail("ID is required (or --key TEXT)");
  return IdArgument(a.id);
}

// The payload of put: hex or text from the line, or bytes from a file or
// stdin, checked against the database's data size.
std::vector<uint8_t> PutData(Context& c, const Args& a, OpenDatabase& open) {
  const bool fromFile = !a.fromFile.empty();
  const bool fromStdin = a.data == "-";
  std::vector<uint8_t> data;
  std::string source = "DATA";
  if (fromFile || fromStdin) {
    // Reading stdin to its end would swallow the commands that follow in the shell.
    if (fromStdin && c.inShell()) UsageFail("'-' reads stdin, which is the shell's input");
    const std::string bytes = ReadInput(fromFile ? a.fromFile : "-");
    data.assign(bytes.begin(), bytes.end());
    source = fromFile ? a.fromFile : "stdin";
  } else if (a.text) {
    data.assign(a.data.begin(), a.data.end());
  } else {
    std::string why;
    if (!ParseHex(a.data, &data, &why)) UsageFail("bad DATA: " + why);
  }
  // Text may be shorter than the record and is filled up with zero bytes: with 8-byte records
  // "abc" becomes 3 bytes and 5 zeros, and a text of exactly 8 bytes gets no padding. This holds
  // for text from a file or stdin as well. Data without --text must match the size exactly, since
  // padding it silently would change its meaning.
  if (a.text) {
    if (data.size() > open.dataSize)
      UsageFail(c.file() + ": text of " + std::to_string(data.size()) +
                " bytes is longer than the " + std::to_string(open.dataSize) +
                " bytes of a record");
    data.resize(open.dataSize, 0);
  } else if (data.size() != open.dataSize) {
    if (source == "DATA")
      UsageFail(c.file() + ": DATA has " + std::to_string(a.data.size()) +
                " hex digits; records of this database hold " + std::to_string(open.dataSize) +
                " bytes (" + std::to_string(2 * uint64_t{open.dataSize}) + " digits)");
    UsageFail(c.file() + ": " + source + " has " + std::to_string(data.size()) +
              " bytes; records of this database hold " + std::to_string(open.dataSize) + " bytes");
  }
  return data;
}

// The one way put and import write a record. A failed write leaves through DbFail, so a returned
// status is a success, and the caller can ask it whether the record was updated or another one
// evicted.
tavo::Status Put(Session& s, OpenDatabase& open, uint64_t id, std::span<const uint8_t> data) {
  tavo::Status st = open.db.Put(id, data);
  if (!st) DbFail(open.arg, s.Reason("cannot put record " + IdText(id), open.db.get()), st.code());
  return st;
}

// The first ordinal, below 'count', whose ID is at least 'id' ('count'
// when none): records are enumerated in ascending ID order.
uint64_t FirstAtLeast(Session& s, OpenDatabase& open, uint64_t id, uint64_t count) {
  // Binary search over ordinals, keeping the answer within [low, high]. For the IDs 3, 9, 20 and
  // id 9: mid 1 holds 9, so high becomes 1; mid 0 holds 3, so low becomes 1, and the result is 1.
  // Enum takes 32-bit ordinals, so count must not exceed UINT32_MAX; WarnIfCrowded returns early
  // above that.
  uint64_t low = 0, high = count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    uint64_t at = 0;
    tavo::Status st = open.db.Enum(static_cast<uint32_t>(mid), &at);
    if (!st && !st.notFound())
      DbFail(open.arg, s.Reason("cannot read record " + std::to_string(mid), open.db.get()),
             st.code());
    // An ordinal that is no longer there, because another process deleted records after the count,
    // is treated like an ID that is large enough: the search moves down and still ends.
    if (st && at < id)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// After a put of a new record: a warning when its ID crowds one cluster
// (the cluster it lands in at the largest size the limit allows).
void WarnIfCrowded(Session& s, OpenDatabase& open, uint64_t id) {
  // The top bits of an ID choose its cluster, and ordinals follow ID order, so the records of one
  // cluster lie next to each other. Two binary searches for the ends of that range give its size
  // without reading the whole database.
  const ClusterShape shape = ShapeForData(open.dataSize);
  const int bits = MostIndexBits(open.limit.bytes, shape.clusterSize);
  const uint64_t total = CountRecords(s, open);
  if (total > UINT32_MAX) return;
  // The distance from the lowest to the highest ID of the cluster. With 8 bits the span is
  // 0x00FFFFFFFFFFFFFF, and an ID starting 0xAB belongs to the range from 0xAB00000000000000 up to
  // just below 0xAC00000000000000. With 0 bits the whole ID space is one cluster.
  const uint64_t span = bits == 0 ? UINT64_MAX : UINT64_MAX >> bits;
  const uint64_t low = bits == 0 ? 0 : id & ~span;
  const uint64_t first = FirstAtLeast(s, open, low, total);
  // For the topmost cluster the next range would begin at 2^64, which wraps to 0 and would make
  // the range look empty; its end is the record count instead.
  const uint64_t end =
      low + span == UINT64_MAX ? total : FirstAtLeast(s, open, low + span + 1, total);
  // Others may delete records between the two searches, which can leave the range empty. The
  // subtraction and the "end - 1" below need at least one record.
  if (end <= first) return;
  ClusterLoad load;
  load.index = tavo_cluster_of(id, static_cast<uint32_t>(bits));
  load.records = end - first;
  (void)open.db.Enum(static_cast<uint32_t>(first), &load.lowId);
  (void)open.db.Enum(static_cast<uint32_t>(end - 1), &load.highId);
  const std::string warning = CrowdingWarning(load, total, bits, shape.recordsPerCluster);
  if (!warning.empty()) s.Warn(open.arg, warning);
}

// An explicit --format wins over --json, and --json alone means jsonl. The callers ask before they
// open the database, so a misspelt format costs no load.
Format FormatArgument(const Args& a, Format fallback) {
  if (a.json && a.format.empty()) return Format::kJsonl;
  if (a.format.empty()) return fallback;
  auto f = ParseFormat(a.format);
  if (!f) UsageFail("--format: '" + a.format + "' is not list, jsonl or csv");
  return *f;
}

// Every record in ascending ID order, each step the next ID above the last
// one written: records others add or delete meanwhile may or may not be
// seen, but none is seen twice.
void WriteAll(Session& s, OpenDatabase& open, DumpWriter& w, const char* what) {
  std::vector<uint8_t> data(open.dataSize);
  // The total is counted only when stderr is a terminal; otherwise the progress gets 0 and the
  // extra count is saved.
  Progress progress(what, ::isatty(2) ? CountRecords(s, open) : 0, s.quiet());
  uint64_t from = 0, done = 0;
  for (;;) {
    if (g_interrupted) UsageFail("interrupted");
    uint64_t id = 0;
    tavo::Status st = open.db.Next(from, &id, data);
    // Next finds the first record at or above 'from', so going on from id + 1 passes over the
    // record just written even if it has been deleted since.
    if (st.notFound()) return;
    if (!st)
      DbFail(open.arg, s.Reason("cannot read the record after " + IdText(from), open.db.get()),
             st.code());
    w.Record(id, data);
    progress.Step(++done);
    // The highest ID has no successor: id + 1 would wrap to 0 and the dump would start again from
    // the first record.
    if (id == UINT64_MAX) return;
    from = id + 1;
  }
}

// A new empty database of this shape, saved to 'path'.
void CreateDatabase(Session& s, const std::string& arg, const std::string& path, uint32_t dataSize,
                    uint32_t dbId, uint64_t size, uint64_t maxSize, uint32_t flags) {
  // A private region: nothing else can meet this database before it is saved.
  OpenDatabase open;
  // This object lives only as long as the function. Import therefore opens the saved file afresh
  // through Context::Db() and works on it like on a file that existed before.
  open.arg = arg;
  open.path = path;
  open.flags = flags;
  open.dataSize = dataSize;
  tavo::Host& host = s.Host();
  // Flags and limit are set between Create and InitDone, and InitNew makes the empty database
  // last. Each step runs only if the one before succeeded, so 'r' still holds the first failure
  // when it is reported.
  tavo::Status r = open.db.Create(host);
  if (r) r = open.db.SetFlags(open.flags);
  if (r) r = open.db.SetMaxSize(static_cast<uint32_t>(maxSize));
  if (r) r = open.db.InitDone();
  if (r) r = open.db.InitNew({.dataSize = dataSize, .initialSize = size, .databaseId = dbId});
  if (!r) DbFail(arg, s.Reason("cannot create the database", open.db.get()), r.code());
  // The save has to come first: the limit is kept with the file at 'path', and it is the save that
  // writes that file.
  s.Save(open);
  s.KeepLimit(arg, path, maxSize);
  s.Say("created " + path + ": " + std::to_string(dataSize) + "-byte records, " + SizeText(size) +
        " of clusters, growing to " + SizeText(maxSize));
}

// The cluster area of a requested size: the largest power-of-two number
// of pages not above it, one page at least.
uint64_t ClusterArea(uint64_t size) {
  // With 4096-byte pages a request of 10000 bytes gives 8192, since 16384 would be above it; a
  // request of 100 still gives one page of 4096.
  uint64_t area = PageSize();
  while (area * 2 <= size) area *= 2;
  return area;
}

// Checks whatever the command line alone can show before c.Db() opens the database, so a mistyped
// command neither loads nor saves anything. What depends on the record size is left to PutData.
int CmdPut(Context& c, Args a) {
  const uint64_t id = TargetId(a, a.fromFile.empty());
  if (!a.fromFile.empty() && a.dataGiven) UsageFail("give DATA or --from-file PATH, not both");
  if (!a.dataGiven && a.fromFile.empty()) UsageFail("DATA is required");
  if (a.text && a.fromFile.empty() && a.data != "-" && !IsUtf8(a.data))
    UsageFail("DATA is not UTF-8 text");
  // The parsed bytes are thrown away; this pass only finds bad hex early. PutData parses the text
  // again once the database is open and its data size known.
  if (!a.text && a.fromFile.empty() && a.data != "-") {
    std::vector<uint8_t> syntax;
    std::string why;
    if (!ParseHex(a.data, &syntax, &why)) UsageFail("bad DATA: " + why);
  }
  OpenDatabase& open = c.Db();
  std::vector<uint8_t> data = PutData(c, a, open);
  const tavo::Status st = Put(c.session, open, id, data);
  // An overwrite adds nothing to a cluster, so only a new record is looked at. When the put
  // evicted something, Finish reports that and the warning would come too late.
  if (!st.updated() && !st.evicted() && !c.session.quiet()) WarnIfCrowded(c.session, open, id);
  // Changed() comes before Finish(): on the command line it saves the file, and Finish() then
  // reads the header of that saved file for its report.
  c.Changed();
  return c.Finish(kExitOk);
}

int CmdGet(Context& c, Args a) {
  const uint64_t id = TargetId(a, false);
  // --text does not count beside --json, where it only changes how the data is shown. So --json
  // --text adds up to 1 and passes, while --json --raw and --text --raw add up to 2 and are
  // refused.
  if (int(a.json) + int(a.raw) + int(a.text && !a.json) > 1)
    UsageFail("--json, --text and --raw exclude each other (--json --text is JSON with text)");
  OpenDatabase& open = c.Db();
  std::vector<uint8_t> data(open.dataSize);
  Session& s = c.session;
  tavo::Status st = open.db.Get(id, data);
  if (st.notFound()) NotFound(c.file(), id);
  if (!st) DbFail(c.file(), s.Reason("cannot get record " + IdText(id), open.db.get()), st.code());
  // No newline follows, so the output is exactly the record's bytes and can be fed back with put
  // --from-file.
  if (a.raw) {
    std::fwrite(data.data(), 1, data.size(), stdout);
  } else if (a.json) {
    std::printf("%s\n", RecordJson(id, data, a.text).c_str());
  } else if (a.text) {
    // An empty text is stored as nothing but padding, so a record of zero bytes throughout is
    // answered here as an empty line and TextOf is not asked. A database with a data size of 0
    // takes this way too, since all_of holds for an empty range.
    std::optional<std::string> t =
        std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })
            ? std::optional<std::string>("")  // put --text ""
            : TextOf(data);
    if (!t)
      throw Failure{kExitDatabase, c.file() + ": record " + IdText(id) +
                                       " is not text (UTF-8 without NUL before its padding); "
                                       "get without --text shows it in hex"};
    std::printf("%s\n", t->c_str());
  } else {
    std::printf("%s\n", Hex(data).c_str());
  }
  return kExitOk;
}

// Deletes from the attached database first, then lets Changed() save it on the command line. An
// absent record leaves through NotFound, before Changed(), so the file is not rewritten for
// nothing.
int CmdDel(Context& c, Args a) {
  const uint64_t id = TargetId(a, false);
  OpenDatabase& open = c.Db();
  Session& s = c.session;
  tavo::Status st = open.db.Delete(id);
  if (st.notFound()) NotFound(c.file(), id);
  if (!st)
    DbFail(c.file(), s.Reason("cannot delete record " + IdText(id), open.db.get()), st.code());
  c.Changed();
  return kExitOk;
}

// --text shows text only in the formats that have a place for it.
void CheckText(const Args& a, Format f, const char* command) {
  if (a.text && f == Format::kList)
    UsageFail(std::string(command) +
              " --text: the list format shows data in hex only; --text works with --format "
              "jsonl or csv");
}

int CmdList(Context& c, const Args& a) {
  const Format f = FormatArgument(a, Format::kList);
  CheckText(a, f, "list");
  OpenDatabase& open = c.Db();
  // Unlike export, list writes no header line describing the database. Import can read its output
  // into an existing FILE but could not create a missing one from it.
  DumpWriter w(stdout, f, a.text);
  w.Columns();
  WriteAll(c.session, open, w, "list");
  return kExitOk;
}

int CmdExport(Context& c, const Args& a) {
  const Format f = FormatArgument(a, Format::kList);
  CheckText(a, f, "export");
  const bool toStdout = a.out.empty() || a.out == "-";
  // Must come before the output is opened, because opening it for writing empties the file, and
  // that would be the database itself.
  if (!toStdout && SameFile(a.out, c.file())) UsageFail("OUT '" + a.out + "' is FILE itself");
  OpenDatabase& open = c.Db();
  Session& s = c.session;
  tavo::DbInfo info;
  if (tavo::Status st = open.db.Info(&info); !st)
    DbFail(c.file(), s.Reason("cannot read the database shape", open.db.get()), st.code());
  DumpHeader h;
  h.dataSize = info.recordDataSize;
  h.dbId = info.databaseId;
  h.flags = open.flags & kKeptFlags;
  h.maxSize = open.db.MaxSize();
  // The cluster count comes from the file as last saved, not from the live region. If no database
  // header can be read there, the field keeps the default of DumpHeader.
  if (std::optional<Header> fh = ReadHeader(open.path); fh && IsDatabaseHeader(*fh))
    h.clusters = fh->dwClusters;

  std::unique_ptr<std::FILE, FileCloser> owned;
  std::FILE* out = stdout;
  if (!toStdout) {
    // Opening truncates OUT, so the database is opened and its shape read first; if either fails,
    // an older dump at that path is still there. The 'e' keeps the descriptor from being inherited
    // by programs started later.
    owned.reset(std::fopen(a.out.c_str(), "we"));
    if (!owned) DbFail(a.out, "cannot write: " + Errno(), errFAILURE);
    out = owned.get();
  }
  DumpWriter w(out, f, a.text);
  w.Header(h);
  w.Columns();
  WriteAll(s, open, w, "export");
  if (!toStdout) {
    // Writes are buffered, so a full disk may show up only at the flush, and an error of an
    // earlier write only in ferror.
    if (std::fflush(out) != 0 || std::ferror(out))
      DbFail(a.out, "cannot write: " + Errno(), errFAILURE);
    // Some file systems report a write error only at the close. release() hands the stream over
    // first, so the deleter does not close it a second time.
    if (std::fclose(owned.release()) != 0) DbFail(a.out, "cannot write: " + Errno(), errFAILURE);
  }
  return kExitOk;
}

// The IDs of every record of 'open', ascending.
std::vector<uint64_t> AllIds(Session& s, OpenDatabase& open) {
  std::vector<uint64_t> ids;
  // Goes through the ordinals until one is not found, without trusting a count taken beforehand.
  // The ascending order of the result is what set_union in CmdImport needs.
  for (uint32_t ordinal = 0;; ++ordinal) {
    uint64_t id = 0;
    tavo::Status st = open.db.Enum(ordinal, &id);
    if (st.notFound()) return ids;
    if (!st)
      DbFail(open.arg, s.Reason("cannot read record " + std::to_string(ordinal), open.db.get()),
             st.code());
    ids.push_back(id);
  }
}

// Before an import writes anything: refuses one that would evict records
// (unless 'allowEvict'), naming the --max-size that holds them all, and
// warns when its IDs crowd one cluster. 'ids' are those the database would
// hold afterwards, ascending and distinct.
void CheckRoom(Session& s, const std::string& file, std::span<const uint64_t> ids,
               const ClusterShape& shape, const SizeLimit& limit, bool allowEvict) {
  // Works out how the IDs spread when the database has grown as far as its limit allows: 'bits'
  // top bits of an ID choose among 2^bits clusters, so 8 bits mean 256. Records are evicted when
  // one cluster is full, however much room the others have, so the fullest cluster decides, not
  // the total.
  const uint32_t perCluster = shape.recordsPerCluster;
  const int bits = MostIndexBits(limit.bytes, shape.clusterSize);
  const std::vector<ClusterLoad> fullest = FullestClusters(ids, bits, 1);
  // Without a single ID there is no fullest cluster, and fullest[0] below would not exist.
  if (fullest.empty()) return;
  const uint64_t over = OverfullClusters(ids, bits, perCluster);
  // All records fit. They may still be spread badly enough for later ones to be evicted, so this
  // case can warn but does not refuse.
  if (over == 0) {
    const std::string warning = CrowdingWarning(fullest[0], ids.size(), bits, perCluster);
    if (!warning.empty()) s.Warn(file, warning);
    return;
  }
  const ClusterLoad& f = fullest[0];
  std::string line = "the import would evict records: at its size limit (" + limit.Describe() +
                     ") the database grows to at most " + std::to_string(uint64_t{1} << bits) +
                     (bits == 0 ? " cluster of " : " clusters of ") + std::to_string(perCluster) +
                     " records, and " + std::to_string(over) +
                     (over == 1 ? " cluster" : " clusters") +
                     " would get more (the fullest: cluster " + std::to_string(f.index) + " with " +
                     std::to_string(f.records) + ")";
  // Looks for the smallest number of index bits, up to the most a database can have, at which no
  // cluster overflows. The size to suggest follows from it: clusters of 4096 bytes and 10 bits
  // give 4096 << 10, that is 4 MiB. No result means that the IDs agree in so many top bits that
  // more clusters would not part them.
  if (std::optional<int> need = BitsToHold(ids, perCluster, bits, Session::MostSharedBits()))
    line += "; --max-size " + SizeArgument(uint64_t{shape.clusterSize} << *need) +
            " holds every record";
  else
    line += "; their IDs share their top " + std::to_string(SharedTopBits(f.lowId, f.highId)) +
            " bits, so no size limit holds them. IDs must be spread over all 64 bits (hashes "
            "are): --key reads the ID field as text keys";
  if (!allowEvict)
    throw Failure{kExitDatabase, file + ": " + line +
                                     "; nothing was imported (--allow-evict imports anyway)" +
                                     " (errSIZE_LIMIT)"};
  // Allowed: the report of what was evicted follows the import.
}

// The dump's records made the database's size: text padded, hex exact.
void FitRecords(DumpInput& dump, uint32_t dataSize, const std::string& inName,
                const std::string& file) {
  // Changes the records in place. When import creates the file it runs twice, first with the size
  // from the dump header and then with that of the opened database; the second pass finds the
  // texts already padded and changes nothing.
  for (DumpRecord& r : dump.records) {
    if (r.text) {
      if (r.data.size() > dataSize)
        InputFail(inName + ":" + std::to_string(r.line) + ": text of " +
                  std::to_string(r.data.size()) + " bytes is longer than the " +
                  std::to_string(dataSize) + " bytes of a record of " + file);
      r.data.resize(dataSize, 0);
    } else if (r.data.size() != dataSize) {
      InputFail(inName + ":" + std::to_string(r.line) + ": data has " +
                std::to_string(2 * r.data.size()) + " hex digits; records of " + file + " hold " +
                std::to_string(dataSize) + " bytes (" + std::to_string(2 * uint64_t{dataSize}) +
                " digits)");
    }
  }
}

// The order is needed by set_union and by the cluster counts, which take the IDs as an ascending
// sequence.
std::vector<uint64_t> SortedIds(const DumpInput& dump) {
  std::vector<uint64_t> ids;
  ids.reserve(dump.records.size());
  for (const DumpRecord& r : dump.records) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());  // distinct: the parse refused or dropped repeats
  return ids;
}

// Checks a dump header that is to make a new FILE: a shape a database can
// have and a start its records can justify. Returns the cluster area to
// start with.
uint64_t StartArea(Session& s, const DumpHeader& h, const std::string& inName,
                   std::span<const uint64_t> ids, const ClusterShape& shape, uint64_t limit) {
  const std::string where = inName + ":1: dump header: ";
  if (h.dataSize > LargestDataSize())
    InputFail(where + "data size " + std::to_string(h.dataSize) +
              " is above the largest that fits a cluster (" + std::to_string(LargestDataSize()) +
              ")");
  const int mostBits = Session::MostSharedBits();
  // The number of clusters must be a power of two because index bits choose among them. bit_width
  // gives those bits: for 256 it is 9, less one is 8.
  if (h.clusters == 0 || !std::has_single_bit(h.clusters) ||
      static_cast<int>(std::bit_width(h.clusters)) - 1 > mostBits)
    InputFail(where + "clusters=" + std::to_string(h.clusters) +
              " is not a cluster count a database can have (a power of two, at most " +
              std::to_string(uint64_t{1} << mostBits) + ")");
  if (h.maxSize > UINT32_MAX)
    InputFail(where + "max-size=" + std::to_string(h.maxSize) +
              " is not a size limit a database can have (below 4 GiB)");
  // Widened to 64 bits before the multiplication, as the product of two 32-bit values may not fit
  // 32 bits.
  const uint64_t area = uint64_t{h.clusters} * shape.clusterSize;
  if (h.maxSize != 0 && area > h.maxSize)
    InputFail(where + "clusters=" + std::to_string(h.clusters) + " take " + SizeText(area) +
              ", more than its max-size=" + std::to_string(h.maxSize));
  // A start above the tool's default that the records do not need is
  // not taken: a header's count alone never reserves memory.
  const int need = BitsToHold(ids, shape.recordsPerCluster, 0, mostBits).value_or(mostBits);
  // Takes the area the records need, but at least 1 MiB. Say clusters are 4 KiB, the header names
  // 1024 of them (4 MiB) and the records need 3 bits: 4 KiB << 3 is 32 KiB, so 1 MiB is justified,
  // the start is 1 MiB, and the warning below says so.
  const uint64_t justified = std::max(kMiB, uint64_t{shape.clusterSize} << need);
  uint64_t start = std::min(area, justified);
  // A limit from --max-size may be smaller than the start and need not be a power of two. With 4
  // KiB pages a limit of 600 KiB gives a start of 512 KiB.
  if (start > limit) start = ClusterArea(limit);
  if (start < area)
    s.Warn(inName, "the dump header's clusters=" + std::to_string(h.clusters) + " (" +
                       SizeText(area) + ") is more than its " + std::to_string(ids.size()) +
                       (ids.size() == 1 ? " record needs" : " records need") +
                       "; the new database starts with " + SizeText(start) + " of clusters");
  return start;
}

// Reads and parses the whole input before it touches a database, so a malformed line at the end of
// a dump stops the import before its first record is written. The records then pass FitRecords and
// CheckRoom, are put one by one, and are saved once at the end.
int CmdImport(Context& c, const Args& a) {
  Session& s = c.session;
  const bool fromStdin = a.in.empty() || a.in == "-";
  if (fromStdin && c.inShell())
    UsageFail("in the shell, import reads a file: import IN (stdin is the shell's input)");
  const std::string inName = fromStdin ? "stdin" : a.in;
  if (!fromStdin && SameFile(a.in, c.file())) UsageFail("IN '" + a.in + "' is FILE itself");
  std::optional<Format> format;
  // Left empty when neither --format nor --json is given; ParseDump then tells the format from the
  // input.
  if (!a.format.empty() || a.json) format = FormatArgument(a, Format::kList);
  const std::string input = ReadInput(a.in);
  DumpInput dump = ParseDump(input, format, inName, a.keys, a.lastWins);

  // A missing FILE is made from the dump's first line: its data size and
  // id, its size limit, and a start its records justify. Nothing is made
  // unless every record goes in without an eviction.
  bool created = false;
  if (!c.inShell()) {
    const std::string path = s.Canonical(c.file());
    struct stat st;
    // Creates only when the path is really absent: another error, such as a directory that may not
    // be searched, must not pass for a missing file. A live database that was never saved has no
    // file either, so one with holders is joined through c.Db() instead.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && s.Holders(path) == 0) {
      created = true;
      if (!dump.header)
        InputFail(inName + ": " + c.file() +
                  " does not exist, and the input has no dump header line to create it from "
                  "(export writes one; or tavo create it first)");
      const DumpHeader& h = *dump.header;
      FitRecords(dump, h.dataSize, inName, c.file());
      const std::vector<uint64_t> ids = SortedIds(dump);
      // The shape is needed before StartArea has judged the header, so a data size that is too
      // large is held to the largest possible here. StartArea then refuses the real value.
      const ClusterShape shape = ShapeForData(std::min(h.dataSize, LargestDataSize()));
      SizeLimit limit;
      // The --max-size option goes before the limit in the dump, and that before 1 MiB. A dump
      // limit above 32 bits falls through to the default here, but StartArea refuses it before
      // anything is created.
      if (s.maxSizeOption())
        limit.bytes = *s.maxSizeOption(), limit.source = SizeLimit::kOption;
      else if (h.maxSize != 0 && h.maxSize <= UINT32_MAX)
        limit.bytes = h.maxSize, limit.source = SizeLimit::kStored;
      else
        limit.bytes = kMiB;
      // StartArea and CheckRoom both come before CreateDatabase, so a dump that is refused leaves
      // no new file behind.
      const uint64_t start = StartArea(s, h, inName, ids, shape, limit.bytes);
      limit.stored.state = tavo::StoredMaxSize::kStored;  // kept with the new file
      limit.stored.bytes = static_cast<uint32_t>(limit.bytes);
      CheckRoom(s, c.file(), ids, shape, limit, a.allowEvict);
      CreateDatabase(s, c.file(), path, h.dataSize, h.dbId, start, limit.bytes,
                     s.flagsOption().value_or(h.flags & kKeptFlags));
    }
  }
  OpenDatabase& open = c.Db();
  // Compared even when the dump holds no records, where FitRecords would find nothing to object
  // to.
  if (dump.header && dump.header->dataSize != open.dataSize)
    InputFail(inName + ": the dump's records hold " + std::to_string(dump.header->dataSize) +
              " bytes; records of " + c.file() + " hold " + std::to_string(open.dataSize));
  FitRecords(dump, open.dataSize, inName, c.file());
  // A file created above is empty and was already checked with the dump's IDs alone. For an
  // existing one the union counts: records 1 and 5 with an import of 5 and 9 give 1, 5, 9, three
  // records and not four, because 5 is overwritten.
  if (!created) {
    std::vector<uint64_t> incoming = SortedIds(dump);
    std::vector<uint64_t> existing = AllIds(s, open);
    std::vector<uint64_t> after;
    after.reserve(incoming.size() + existing.size());
    std::set_union(existing.begin(), existing.end(), incoming.begin(), incoming.end(),
                   std::back_inserter(after));
    ClusterShape shape = ShapeForData(open.dataSize);
    // The file's own header goes before the computed shape, since a database keeps the cluster
    // size it was made with. The data size must agree, or the header does not describe the
    // database that was opened.
    if (std::optional<Header> h = ReadHeader(open.path);
        h && IsDatabaseHeader(*h) && h->dwRecordDataSize == open.dataSize)
      shape = {h->dwClusterSize, h->RecordsPerCluster};
    CheckRoom(s, c.file(), after, shape, open.limit, a.allowEvict);
  }
  {
    Progress progress("import", dump.records.size(), s.quiet());
    // Writes go to the attached database; the file is saved once, by Changed() after the loop, not
    // per record.
    for (size_t i = 0; i < dump.records.size(); ++i) {
      (void)Put(s, open, dump.records[i].id, dump.records[i].data);
      progress.Step(i + 1);
    }
  }
  s.Say("imported " + std::to_string(dump.records.size()) + " records from " + inName);
  c.Changed();
  return c.Finish(kExitOk);
}

int CmdInfo(Context& c, const Args& a) {
  Session& s = c.session;
  // In the shell the report is made from the database it already holds. On the command line none
  // is opened here and ShowInfo gets a null pointer.
  OpenDatabase* holding = c.inShell() ? &c.Db() : nullptr;
  if (a.watch.empty()) {
    ShowInfo(s, c.file(), holding, a.json);
    return kExitOk;
  }
  auto seconds = ParseU32(a.watch);
  if (!seconds || *seconds == 0) UsageFail("--watch: '" + a.watch + "' is not a number of seconds");
  const bool tty = ::isatty(1);
  while (!g_interrupted && !g_terminated) {
    // On a terminal the screen is cleared and the report redrawn in place. Elsewhere the reports
    // follow each other, parted by an empty line, except for JSON, where the objects stay one
    // after another.
    if (tty) std::fputs("\033[H\033[2J", stdout);
    ShowInfo(s, c.file(), holding, a.json);
    if (!tty && !a.json) std::fputc('\n', stdout);
    std::fflush(stdout);
    // Waits in steps of a tenth of a second, so --watch 2 makes 20 steps and an interrupt ends the
    // wait within about one of them.
    for (uint32_t t = 0; t < *seconds * 10 && !g_interrupted && !g_terminated; ++t)
      ::usleep(100000);
  }
  // Ctrl-C is the normal way to end the watch. If the flag stayed set in the shell, the next list
  // or export would stop at its first record. g_terminated is left as it is.
  g_interrupted = 0;
  return kExitOk;
}

// Works in three steps: the tool's own scan of the file, a trial load of a copy by the module,
// then the module's check of the live region if somebody holds one. A damaged file ends the
// command at the first step that finds it; "ok" is printed when no step has failed.
int CmdVerify(Context& c, const Args& a) {
  Session& s = c.session;
  const std::string path = s.Canonical(c.file());
  ScanError err;
  std::optional<FileScan> scan = ScanFile(path, &err);
  // A live database never saved has no file to check: its region is all.
  const bool fileless =
      !scan && ::access(path.c_str(), F_OK) != 0 && (c.inShell() || s.Holders(path) > 0);
  if (fileless) s.Say("no file yet for the live database of " + path + ": its region is checked");
  if (!fileless) {
    const std::string salvage = "; tavo recover " + c.file() + " OUT writes what can be read of it";
    // The digest, by the format's rule and the tool alone: before the
    // module is asked anything, so a file whose contents do not give its
    // checksum is damaged even where no module loads.
    if (scan && scan->checksum == FileScan::Checksum::kDiffers)
      DbFail(c.file(), "damaged: the checksum does not match the contents" + salvage, errFAILURE);
    if (scan && scan->checksum == FileScan::Checksum::kMatches)
      s.Say("the checksum matches the contents");
    // The file as a load reads it (the digest again), under a private name.
    {
      // Loading a private copy makes the module read the bytes of the file; under the real path it
      // could join a live database instead. The limit below is still looked up by the real path,
      // as it is kept with that file.
      TempCopy copy(path, c.file());
      std::optional<Header> header = ReadHeader(copy.path());
      uint64_t size = scan ? scan->fileSize : 0;
      tavo::Database db;
      tavo::Status st = db.Create(s.Host());
      if (st) st = db.SetMaxSize(static_cast<uint32_t>(s.LimitFor(path, header, size).bytes));
      if (st) st = db.InitDone();
      if (!st) DbFail(c.file(), s.Reason("cannot create a database object", db.get()), st.code());
      if (!scan) DbFail(c.file(), "damaged: " + err.what + salvage, err.code);
      st = db.Load(copy.path(), tavo::PathMode::kAsGiven);
      if (!st) {
        // Not every failed load is a damaged file.
        const std::string reason = s.Reason("", db.get());
        // A time-out says nothing about the contents, so it must not be reported as damage or
        // point the user to recover.
        if (st.code() == errDV_TIMEOUT)
          DbFail(c.file(),
                 "busy: the lock was held past the load's time-out" + reason +
                     "; the file was not checked (try again)",
                 st.code());
        // The module's reason arrives as text, so a lack of room is recognised by the system's
        // wording for these two errors inside it. It has to be tested before the general case,
        // which calls the file damaged.
        for (int e : {ENOSPC, ENOMEM})
          if (reason.find(std::strerror(e)) != std::string::npos)
            DbFail(c.file(),
                   "no room: the shared-memory directory or the memory could not hold a copy to "
                   "check" +
                       reason + "; the file was not checked",
                   st.code());
        DbFail(c.file(), s.Reason("damaged", db.get()) + salvage, st.code());
      }
    }
    // 'scan' has a value here: without one, either the path was fileless and this block was
    // skipped, or DbFail has left above.
    if (scan->trailing > 0)
      s.Warn(c.file(), "warning: " + std::to_string(scan->trailing) +
                           " bytes follow the last cluster; they are not part of the database and "
                           "a load ignores them (a save drops them)");
  }

  // The live database, when there is one: the module's check of the region.
  OpenDatabase* live = c.inShell() ? &c.Db() : nullptr;
  std::optional<OpenDatabase> joined;
  // Opens the path only if others hold it. Otherwise opening would load the file into a new live
  // database, and the check would look at a region made a moment ago. 'joined' owns that handle
  // and must outlive 'live', which points into it.
  if (!live && s.Holders(path) > 0) {
    joined = s.Open(c.file());
    live = &*joined;
  }
  if (live) {
    uint32_t faults = 0, got = 0;
    // Reading this property runs the check and gives the number of faults; writing 1 to it,
    // further down, mends them. The size returned is compared so that 'faults' is used only when
    // it was filled in.
    tERROR r = dv_property_get(live->db.get(), PROP_REGION_CHECK, &faults, sizeof faults, &got);
    if (r >= 0 && got == sizeof faults && faults > 0) {
      // Fetched before the repair, because it describes the check just made and the message after
      // the repair still needs it.
      const std::string first = s.Reason("", live->db.get());
      if (!a.repair)
        DbFail(c.file(),
               "the live database has " + std::to_string(faults) + " fault" +
                   (faults == 1 ? "" : "s") + first + "; verify --repair mends it",
               errFAILURE);
      const uint32_t repair = 1;
      r = dv_property_set(live->db.get(), PROP_REGION_CHECK, &repair, sizeof repair, nullptr);
      if (r < 0) DbFail(c.file(), s.Reason("cannot repair the live database", live->db.get()), r);
      s.Warn(c.file(), "repaired the live database: " + std::to_string(faults) + " fault" +
                           (faults == 1 ? "" : "s") + first);
    } else if (r >= 0 && got == sizeof faults) {
      s.Say("the live database of " + path + " is sound");
    }
  }
  std::printf("ok\n");
  return kExitOk;
}

int CmdCompact(Context& c, const Args& a) {
  const uint32_t days = DaysArgument(a.days.empty() ? a.maxAge : a.days);
  // Both forms may be given if they agree, as in "compact FILE 30 --max-age 30". The parser's
  // count matters because --max-age has a default: without it a lone DAYS would be compared with a
  // value nobody typed.
  if (!a.days.empty() && a.maxAgeOption && a.maxAgeOption->count() > 0 &&
      DaysArgument(a.maxAge) != days)
    UsageFail("DAYS " + a.days + " and --max-age " + a.maxAge + " disagree: give one of them");
  OpenDatabase& open = c.Db();
  Session& s = c.session;
  const uint64_t before = CountRecords(s, open);
  tavo::Status st = open.db.SetMaxAgeDays(days);
  // The flag is added on the handle only; open.flags keeps the file's own set, which Restore puts
  // back.
  if (st) st = open.db.SetFlags(open.flags | FLAG_COMPACT_ON_SAVE);
  if (!st) DbFail(c.file(), s.Reason("cannot set the record lifetime", open.db.get()), st.code());
  // The purge runs in the save, also in the shell; the saves after it keep
  // the file's own flags.
  struct Restore {
    // A destructor does this so that the flags return also when the save throws; otherwise later
    // saves of the shell would purge too. It is set up before the save for that reason.
    OpenDatabase& o;
    ~Restore() { (void)o.db.SetFlags(o.flags); }
  } restore{open};
  s.Save(open);
  const uint64_t after = CountRecords(s, open);
  // Other processes may add records during the save, so the count can even rise. The subtraction
  // is unsigned and would wrap, hence the 0.
  const uint64_t purged = before > after ? before - after : 0;
  if (!s.quiet())
    std::printf("purged %llu record%s not read or written for %u day%s; %llu remain\n",
                static_cast<unsigned long long>(purged), purged == 1 ? "" : "s", days,
                days == 1 ? "" : "s", static_cast<unsigned long long>(after));
  return kExitOk;
}

// Keeps a new size limit with FILE; a live database of FILE keeps its
// capacity until its last holder closes it.
int CmdResize(Context& c, const Args&) {
  Session& s = c.session;
  if (!s.maxSizeOption()) UsageFail("--max-size SIZE is required: the new size limit");
  const uint64_t bytes = *s.maxSizeOption();
  const std::string path = s.Canonical(c.file());
  const bool live = s.Holders(path) > 0;
  std::string why;
  uint64_t fileSize = 0;
  // The descriptor only proves that the path is a readable regular file and yields its size, so it
  // is closed at once. 'fd' is kept as the sign of success and must not be used for reading below.
  const int fd = OpenRegular(path, &why, &fileSize);
  if (fd >= 0) ::close(fd);
  if (fd < 0 && !live) DbFail(c.file(), "cannot open file: " + why, errFAILURE);
  if (fd < 0) {
    // A live database that was never saved: its file holds the limit.
    OpenDatabase& open = c.Db();
    s.Save(open);
    return kExitOk;
  }
  const std::optional<Header> h = ReadHeader(path);
  if (!h || !IsDatabaseHeader(*h))
    DbFail(c.file(), "not a database file (no TAVO signature)", errBAD_SIGNATURE);
  // Takes the smaller of what the header claims and what the file's length can hold, so an
  // overstated header does not block a limit. The comparison keeps the unsigned subtraction from
  // wrapping. With a 4 KiB header and a database size of 1028 KiB the area is 1 MiB, and
  // --max-size 512K is refused.
  const uint64_t area =
      h->dwDatabaseSize > h->dwHeaderSize
          ? std::min<uint64_t>(h->dwDatabaseSize - h->dwHeaderSize, ClusterAreaOfFile(*h, fileSize))
          : 0;
  if (bytes < area)
    UsageFail("--max-size " + SizeText(bytes) + " is below the " + SizeText(area) + " that the " +
              std::to_string(h->dwClusters) + " clusters of " + c.file() +
              " take; a database does not shrink");
  // Read before the new value is written, as the message shows the old limit beside the new one.
  const SizeLimit before = s.LimitFor(path, h, fileSize);
  // The limit is an extended attribute of the file, so resizing rewrites no record and needs no
  // load. Not every file system has such attributes, and ENOTSUP therefore gets advice of its own.
  const int e = tavo::WriteStoredMaxSize(path.c_str(), static_cast<uint32_t>(bytes));
  if (e != 0)
    DbFail(c.file(),
           "cannot keep the size limit with the file: " +
               (e == ENOTSUP ? std::string("its file system keeps no extended attributes (") +
                                   tavo::kMaxSizeAttribute + "); give --max-size to each command"
                             : std::string(std::strerror(e))),
           errFAILURE);
  s.Say("size limit of " + path + ": " +
        (before.stored.stored() ? SizeText(before.stored.bytes) : "none kept") + " -> " +
        SizeText(bytes));
  if (live)
    s.Warn(c.file(),
           "the live database keeps the capacity its creator gave it until its last "
           "holder closes it; the new limit holds from the next load");
  return kExitOk;
}

int CmdClear(Context& c, const Args& a) {
  OpenDatabase& open = c.Db();
  Session& s = c.session;
  // Typed on a terminal, "clear" may have meant the screen.
  if (c.confirm && !a.yes) {
    const uint64_t records = CountRecords(s, open);
    if (records > 0 &&
        !c.confirm("clear deletes every record of " + c.file() +
                   " (Ctrl-L clears the screen)\ndelete all " + std::to_string(records) +
                   (records == 1 ? " record" : " records") + "? [y/N] ")) {
      std::printf("not cleared\n");
      return kExitOk;
    }
  }
  tavo::Status st = open.db.Clear();
  if (!st) DbFail(c.file(), s.Reason("cannot clear", open.db.get()), st.code());
  c.Changed();
  return kExitOk;
}

}  // namespace

// Opens the database on first use and returns the same object afterwards. Commands can thus check
// their arguments before anything is loaded, and hold the reference while they run. In the shell
// it is the database the shell already holds.
OpenDatabase& Context::Db() {
  if (shell_) return *shell_;
  if (!own_) own_.emplace(session.Open(file_));
  return *own_;
}

// Commands call this after each change. On the command line it saves right away; in the shell it
// does nothing, and the change stays in the live database until a save.
void Context::Changed() {
  if (!shell_) session.Save(Db());
}

// Reports evictions and gives the exit code. The header is read from the saved file, so call this
// after Changed(). kExitEvicted replaces only kExitOk, so the code of a failure is not hidden.
int Context::Finish(int code) {
  std::optional<Header> header;
  if (!shell_ && own_) header = ReadHeader(own_->path);
  const bool evicted = session.ReportEvictions(file_,
                                               shell_ ? shell_
                                               : own_ ? &*own_
                                                      : nullptr,
                                               header);
  return evicted && code == kExitOk ? kExitEvicted : code;
}

// The bound follows from the page size, because one record with its overhead must fit a single
// cluster.
uint32_t LargestDataSize() {
  return tavo::format::LargestDataSize(static_cast<uint32_t>(PageSize()));
}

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

// Checks the numbers first, then the path, then creates. It works on the session and not on a
// Context, since opening the database through Context::Db() would need the file that is yet to be
// made.
int CmdCreate(Session& s, const Args& a) {
  auto dataSize = ParseU32(a.dataSize);
  if (!dataSize) UsageFail("bad --data-size '" + a.dataSize + "' (bytes, decimal or 0x hex)");
  // The sum in the message is 64 bits wide, as a data size near the top of 32 bits would wrap when
  // 16 is added.
  if (*dataSize > LargestDataSize())
    UsageFail("--data-size " + a.dataSize + ": a record of " + std::to_string(*dataSize + 16ull) +
              " bytes does not fit a cluster of " + std::to_string(PageSize()) +
              " bytes; the largest data size is " + std::to_string(LargestDataSize()));
  auto dbId = ParseU32(a.dbId);
  if (!dbId) UsageFail("bad --db-id '" + a.dbId + "' (32-bit, decimal or 0x hex)");
  auto size = ParseSize(a.size, UINT32_MAX - PageSize());
  if (!size)
    UsageFail("bad --size '" + a.size +
              "' (bytes, decimal or 0x hex, or with K, M or G; below 4 GiB)");
  const uint64_t area = ClusterArea(*size);
  // Without --max-size the limit is 1 MiB, or the start if that is larger: --size 64K may grow to
  // 1 MiB, while --size 4M starts at its limit of 4 MiB.
  const uint64_t maxSize = s.maxSizeOption().value_or(std::max(kMiB, area));
  if (maxSize < area)
    UsageFail("--max-size " + SizeText(maxSize) + " is below the " + SizeText(area) +
              " of clusters that --size " + a.size + " asks for");

  const std::string path = s.Canonical(a.file);
  // --force does not help here: replacing the file under a live database would be undone by that
  // database's next save.
  if (s.Holders(path) > 0)
    DbFail(a.file, "a live database exists for this file", errOBJECT_ALREADY_EXISTS);
  struct stat st;
  // lstat does not follow a link, so even a symbolic link that leads nowhere counts as an existing
  // file and needs --force.
  if (::lstat(path.c_str(), &st) == 0 && !a.force)
    DbFail(a.file, "file exists; --force replaces it", errOBJECT_ALREADY_EXISTS);
  CreateDatabase(s, a.file, path, *dataSize, *dbId, *size, maxSize, s.flagsOption().value_or(0));
  // With 4 KiB pages --size 1000K asks for 250 clusters; the largest power of two not above that
  // is 128, so the database starts with 512 KiB and this says so.
  if (area != *size)
    s.Warn(a.file, "--size " + a.size + " is not a power-of-two number of " +
                       std::to_string(PageSize()) + "-byte pages: the database starts with " +
                       SizeText(area) + " of clusters (" + std::to_string(area / PageSize()) +
                       " clusters), the largest such size not above it");
  return kExitOk;
}

// Uses the same KeyId as --key, so the printed ID can stand for the key in the other commands.
// Needs no database.
int CmdId(const Args& a) {
  for (const std::string& t : a.texts) std::printf("%s\n", IdText(KeyId(t)).c_str());
  return kExitOk;
}

const std::string& UsageOf(const std::string& command, Mode mode) {
  // Built once, at the first call, by editing the command-line table: "tavo get FILE ID" becomes
  // "get ID". The cut of 5 characters relies on each line of kUsage starting with "tavo ".
  static std::map<std::string, std::string> shellUsage = [] {
    std::map<std::string, std::string> m;
    for (const auto& [name, line] : kUsage) {
      std::string s = line.substr(5);  // "tavo "
      if (size_t at = s.find(" FILE"); at != std::string::npos) s.erase(at, 5);
      m[name] = s;
    }
    m[""] = "COMMAND [ARGS] [OPTIONS]  (help lists the commands)";
    return m;
  }();
  const auto& table = mode == Mode::kShell ? shellUsage : kUsage;
  auto it = table.find(command);
  // An unknown command gets the general line stored under the empty name, so both tables must keep
  // that entry. The returned reference stays valid, as the tables are static.
  return it == table.end() ? table.at("") : it->second;
}

std::vector<std::string> CommandNames(Mode mode) {
  return mode == Mode::kShell ? kShellCommands : kOneShotCommands;
}

// Registers the commands of one mode. Parsing runs nothing: the callback of the chosen command
// puts its handler into 'run', and the caller invokes it later. Options write straight into 'a'
// and 'common', and the handlers hold 'a' by reference, so these must outlive both the parse and
// the handler.
void AddCommands(CLI::App& app, Mode mode, Args& a, CommonOptions& common, Command& run) {
  const bool shell = mode == Mode::kShell;
  constexpr const char* kFlagsHelp =
      "flags the save writes: comma list of checksum, scramble, compact-on-save, or none "
      "(default: the file's checksum and scramble)";
  constexpr const char* kMaxSizeHelp =
      "growth cap of the cluster area, in bytes or with K, M or G; kept with FILE when the "
      "command writes it (default: the one kept with FILE, else 1M; never below what the "
      "file's clusters take)";
  constexpr const char* kKeyHelp =
      "the ID is the hash of TEXT: the first 8 bytes of its MD5, read little-endian (tavo id "
      "TEXT prints it)";
  constexpr const char* kFormatHelp =
      "list (ID and hex data per line), jsonl (one JSON object per line) or csv";

  auto command = [&](const std::string& name, const std::string& what, bool takesFile, Command fn) {
    CLI::App* c = app.add_subcommand(name, what);
    if (takesFile && !shell) c->add_option("FILE", a.file, "the database file")->required();
    c->callback([&run, fn] { run = fn; });
    return c;
  };
  constexpr const char* kSharedReadsHelp =
      "a database this command loads (none live yet) is read without the lock by every process "
      "that attaches while it lives; its records' access counts then count only the lookups "
      "that took the lock (a live database keeps its own setting)";
  auto maxSize = [&](CLI::App* c) {
    // The shell's database is already loaded, so these options, like --flags below, belong to the
    // line that starts the shell and are not offered for its commands.
    if (shell) return;
    c->add_option("--max-size", common.maxSize, kMaxSizeHelp);
    c->add_flag("--shared-reads", common.sharedReads, kSharedReadsHelp);
  };
  auto flags = [&](CLI::App* c) {
    if (!shell) c->add_option("--flags", common.flags, kFlagsHelp);
  };
  // put, get and del each have their own ID and --key options; only those
  // of the command parsed count (one preparse callback per command).
  auto idOption = [&a](CLI::App* c) {
    CLI::Option* id = c->add_option("ID", a.id, "record ID: decimal or 0x hex, unsigned 64-bit");
    CLI::Option* key = c->add_option("--key", a.key, kKeyHelp)->type_name("TEXT");
    c->preparse_callback([&a, id, key](size_t) { a.idOption = id, a.keyOption = key; });
  };

  if (!shell) {
    CLI::App* c =
        command("create",
                "create a new empty database and save it to FILE (data size at most " +
                    std::to_string(LargestDataSize()) + " bytes: a record must fit one cluster)",
                true, [&a](Context& ctx) {
                  // CmdCreate takes Args and no Context, so the path is handed over in a.file;
                  // recover and shell below do the same.
                  a.file = ctx.file();
                  return CmdCreate(ctx.session, a);
                });
    c->add_option("--data-size", a.dataSize,
                  "bytes of data in each record, 0 to " + std::to_string(LargestDataSize()))
        ->required();
    c->add_option("--db-id", a.dbId, "the database's format identifier (default 0)");
    c->add_option("--size", a.size,
                  "cluster area to start with, in bytes or with K, M or G (default 1M)");
    c->add_flag("--force", a.force, "replace an existing FILE");
    maxSize(c), flags(c);
  }

  CLI::App* c = command("put", "add or overwrite a record", true,
                        [&a](Context& ctx) { return CmdPut(ctx, a); });
  idOption(c);
  // The option is kept because TargetId asks its count whether DATA was given.
  a.dataOption = c->add_option(
      "DATA", a.data, "record data in hex (or text with --text); - reads the bytes from stdin");
  c->add_flag("--text", a.text, "DATA is UTF-8 text of at most the data size, zero-padded");
  c->add_option("--from-file", a.fromFile, "read the record's bytes from PATH")->type_name("PATH");
  flags(c), maxSize(c);

  c = command("get", "print a record's data as hex (exit 1 if absent)", true,
              [&a](Context& ctx) { return CmdGet(ctx, a); });
  idOption(c);
  c->add_flag("--json", a.json, "print {\"id\": ..., \"data\": ...}");
  c->add_flag("--text", a.text, "print the data as text, without its zero padding");
  c->add_flag("--raw", a.raw, "write the data's bytes as they are, nothing else");
  maxSize(c);

  c = command("del", "delete a record (exit 1 if absent)", true,
              [&a](Context& ctx) { return CmdDel(ctx, a); });
  idOption(c);
  flags(c), maxSize(c);

  c = command("list", "print every record in ascending ID order", true,
              [&a](Context& ctx) { return CmdList(ctx, a); });
  c->add_option("--format", a.format, kFormatHelp);
  c->add_flag("--json", a.json, "the same as --format jsonl");
  c->add_flag("--text", a.text, "jsonl and csv: data that is text as text");
  maxSize(c);

  c = command("export",
              "write a dump: a line describing the database, then every record, to OUT or stdout",
              true, [&a](Context& ctx) { return CmdExport(ctx, a); });
  c->add_option("OUT", a.out, "output file (default or -: stdout)");
  c->add_option("--format", a.format, kFormatHelp);
  c->add_flag("--text", a.text, "jsonl and csv: data that is text as text");
  maxSize(c);

  c = command("import",
              "add or overwrite the records of a dump, all or none; creates FILE from the dump's "
              "first line when it does not exist",
              true, [&a](Context& ctx) { return CmdImport(ctx, a); });
  c->add_option("IN", a.in, shell ? "the dump file" : "the dump (default or -: stdin)");
  c->add_option("--format", a.format, std::string(kFormatHelp) + " (default: as the input shows)");
  c->add_flag("--key", a.keys, "the ID field holds text keys, hashed as --key TEXT is");
  c->add_flag("--last-wins", a.lastWins, "a later line for the same ID overwrites an earlier one");
  c->add_flag("--allow-evict", a.allowEvict,
              "import even when the database must evict records to hold the new ones (refused "
              "otherwise, before anything is written)");
  flags(c), maxSize(c);

  c = command("info", "describe the database: shape, capacity, fill, ages, live holders", true,
              [&a](Context& ctx) { return CmdInfo(ctx, a); });
  c->add_flag("--json", a.json, "one JSON object");
  c->add_option("--watch", a.watch, "show it again every SECONDS until interrupted");

  c = command("verify",
              "check the file with every check loading makes, and the live database if any", true,
              [&a](Context& ctx) { return CmdVerify(ctx, a); });
  c->add_flag("--repair", a.repair, "mend what the check of the live database finds");
  maxSize(c);

  c = command("compact", "purge records not read or written for DAYS days, and save", true,
              [&a](Context& ctx) { return CmdCompact(ctx, a); });
  c->add_option("DAYS", a.days, "record lifetime in days (default 180)");
  a.maxAgeOption = c->add_option("--max-age", a.maxAge, "record lifetime in days (default 180)");
  flags(c), maxSize(c);

  c = command("clear", shell ? "empty the database" : "empty the database and save", true,
              [&a](Context& ctx) { return CmdClear(ctx, a); });
  c->add_flag("--yes", a.yes,
              "do not ask (the shell on a terminal asks before it deletes every record)");
  flags(c), maxSize(c);

  if (!shell) {
    c = command("recover",
                "write to OUT every record that can still be read from a damaged file, in its "
                "place and order, and report what was dropped and why",
                true, [&a](Context& ctx) {
                  a.file = ctx.file();
                  return CmdRecover(ctx.session, a);
                });
    c->get_option("FILE")->description("the damaged database file (DAMAGED)");
    c->add_option("OUT", a.out, "the new file for the records recovered")->required();
    c->add_flag("--force", a.force, "replace an existing OUT");
  }

  if (!shell) {
    c = command("resize",
                "keep a new size limit with FILE: what every later command lets it grow to", true,
                [&a](Context& ctx) { return CmdResize(ctx, a); });
    // Registered directly and not through maxSize(), because here the option is required. It fills
    // the same field, so CmdResize finds it through the session as the other commands do.
    c->add_option("--max-size", common.maxSize,
                  "the new growth cap of the cluster area, in bytes or with K, M or G")
        ->required();
  }

  if (!shell) {
    c = command("shell", "keep the database attached and run commands, one per line", true,
                [&a](Context& ctx) {
                  a.file = ctx.file();
                  return CmdShell(ctx.session, a);
                });
    c->add_flag("--bail", a.bail, "stop at the first line that fails (not on a terminal)");
    c->footer(
        "The commands of the shell are those of the tool without FILE, and save, help and quit. "
        "Ctrl-C clears the line, Ctrl-L the screen; Ctrl-D, quit and exit (and SIGTERM or "
        "SIGHUP) save FILE, whoever else holds it. On a terminal, clear asks first (clear --yes "
        "does not).");
    flags(c), maxSize(c);
  }

  if (!shell) AddSyncCommand(app, a.file, run);

  c = command("id", "print the ID that --key TEXT gives", false,
              [&a](Context&) { return CmdId(a); });
  c->add_option("TEXT", a.texts, "the text keys")->required();

  if (shell) {
    command("save", "save the database to its file now", false, [](Context& ctx) {
      ctx.session.Save(ctx.Db());
      return kExitOk;
    });
    c = command("help", "list the commands, or describe one", false, [](Context&) {
      return kExitOk;  // answered by the shell, which knows its table
    });
    c->add_option("COMMAND", a.topic, "the command to describe");
    // quit and exit save nothing themselves: -1 is no exit code but the sign for the shell to end,
    // and saving is left to it.
    command("quit", "save FILE and leave", false, [](Context&) { return -1; });
    command("exit", "the same as quit", false, [](Context&) { return -1; });
  }
}

}  // namespace tavotool
