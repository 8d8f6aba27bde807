// The tool's own read of a database file: header, cluster images, days,
// trailing bytes; bounded by the file's length, regular files only.
#include "file_scan.h"

#include "format/digest.h"
#include "format/header.h"
#include "format/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavotool {

namespace {

// Reads database files with the tool's own checks, either to describe one or to rebuild a damaged
// one. Both ways open the file alike, take its header, let the format's judgement rule out a wrong
// signature or version, and then walk the clusters front to back through one buffered stream. The
// scan gives up at the first cluster that does not fit, while the salvage writes a new header and
// goes on, dropping records and leaving clusters empty where it must. As the walk is sequential, a
// count that cannot be right ends the placing of all that follows.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  // memcpy, as p may point anywhere in a byte buffer and need not be aligned for a 32-bit load.
  std::memcpy(&v, p, 4);
  return v;
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A descriptor as a source of the format's streaming reader: whole reads
// up to the file's end, the error kept.
struct FdSource {
  int fd;
  int error = 0;
  // A partial read() is continued and an interrupted one repeated, so fewer than n bytes come back
  // only at the end of the file. On -1 the errno stays in 'error', which lets callers tell a
  // failing read from a short file.
  static int64_t Read(void* ctx, uint8_t* buf, uint32_t n) {
    auto* self = static_cast<FdSource*>(ctx);
    uint32_t have = 0;
    while (have < n) {
      const ssize_t got = ::read(self->fd, buf + have, n - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        self->error = errno;
        return -1;
      }
      if (got == 0) break;
      have += static_cast<uint32_t>(got);
    }
    return have;
  }
};

// The format's reader over a descriptor, through a fixed buffer: the
// memory used never depends on a header field.
class Reader {
 public:
  explicit Reader(int fd)
      : source_{fd}, buf_(kBuffer), in_(buf_.data(), kBuffer, &FdSource::Read, &source_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // False at a short read (end of file or an error).
  bool Read(void* out, size_t n) { return in_.Read(out, n); }
  uint64_t consumed() const { return in_.consumed(); }
  int error() const { return source_.error; }
  tavo::format::StreamReader& stream() { return in_; }

 private:
  static constexpr uint32_t kBuffer = 1 << 16;
  // The order of these three matters: in_ is given pointers to buf_ and source_, so both must be
  // constructed before it. The same pointers are why a Reader cannot be copied.
  FdSource source_;
  std::vector<uint8_t> buf_;
  tavo::format::StreamReader in_;
};

std::string Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is not a regular file (a FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is not a regular file (a device)";
  if (S_ISSOCK(mode)) return "is not a regular file (a socket)";
  return "is not a regular file";
}

}  // namespace

int OpenRegular(const std::string& path, std::string* why, uint64_t* size) {
  // The type is checked by path first, because merely opening a device or FIFO can have effects,
  // and again on the descriptor, because the path may name something else by then.
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) {
    *why = std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(before.st_mode)) {
    *why = Kind(before.st_mode);
    return -1;
  }
  // O_NONBLOCK: a FIFO swapped in after the stat must not hold us at open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = ::fstat(fd, &st) != 0 ? std::strerror(errno) : Kind(st.st_mode);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, 0);
  // Taken from the open descriptor, so the size belongs to the file that will be read.
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool IsDatabaseHeader(const Header& h) {
  // Only a wrong signature says no. A file of an unsupported version or with a damaged shape still
  // counts as a database.
  return tavo::format::JudgeHeader(&h, ~uint64_t{0}).fault != tavo::format::HeaderFault::kSignature;
}

std::optional<Header> ReadHeader(const std::string& path) {
  std::string why;
  Fd fd(OpenRegular(path, &why));
  if (fd.get() < 0) return std::nullopt;
  Reader in(fd.get());
  Header h;
  // The bytes are returned without being judged; nullopt covers a file that cannot be opened and
  // one that is too short, without saying which.
  if (!in.Read(reinterpret_cast<uint8_t*>(&h), sizeof h)) return std::nullopt;
  return h;
}

uint64_t ClusterAreaOfFile(const Header& h, uint64_t fileSize) {
  if (fileSize < TAVO_FILE_HEADER_BYTES) return 0;
  // Every cluster image holds at least its count word.
  const uint64_t mostClusters = (fileSize - TAVO_FILE_HEADER_BYTES) / TAVO_COUNT_BYTES;
  // The header's cluster count is capped by what the file has room for: if it claims 4000000000
  // clusters but only 10 count words fit, the area is 10 clusters.
  return std::min<uint64_t>(h.dwClusters, mostClusters) * h.dwClusterSize;
}

std::optional<FileScan> ScanFile(const std::string& path, ScanError* err) {
  std::string why;
  FileScan scan;
  Fd fd(OpenRegular(path, &why, &scan.fileSize));
  if (fd.get() < 0) {
    *err = {errFAILURE, "cannot open file: " + why};
    return std::nullopt;
  }
  Reader in(fd.get());
  Header& h = scan.header;
  // An error from the system outranks the text passed in, because a read that failed says nothing
  // about where the file ends.
  auto readFailure = [&](std::string what) {
    *err = {errFAILURE, in.error() ? std::string("cannot read file: ") + std::strerror(in.error())
                                   : std::move(what)};
    return std::nullopt;
  };
  if (!in.Read(reinterpret_cast<uint8_t*>(&h), sizeof h))
    return readFailure("file is shorter than a database header (80 bytes)");
  // The format's own judgement; the walk below reads on past a shape the
  // module would refuse, as far as the file's length holds.
  const tavo::format::HeaderVerdict verdict = tavo::format::JudgeHeader(&h, ~uint64_t{0});
  if (verdict.fault == tavo::format::HeaderFault::kSignature) {
    *err = {errBAD_SIGNATURE, "not a database file (no TAVO signature)"};
    return std::nullopt;
  }
  if (verdict.fault == tavo::format::HeaderFault::kVersion) {
    char v[16];
    std::snprintf(v, sizeof v, "0x%08X", h.dwVersion);
    *err = {errVERSION_UNSUPPORTED, std::string("unsupported version ") + v};
    return std::nullopt;
  }
  // A record holds at least its 8-byte ID and its trailer.
  if (h.dwRecordSize < TAVO_RECORD_TRAILER + 8) {
    *err = {errFAILURE, "damaged header: record size " + std::to_string(h.dwRecordSize)};
    return std::nullopt;
  }
  const uint64_t bodyBytes = scan.fileSize - sizeof h;
  // Bounds the cluster count by the file's real length before counts.reserve relies on it. The
  // product is taken in 64 bits, so a huge count cannot wrap past the check.
  if (uint64_t{h.dwClusters} * TAVO_COUNT_BYTES > bodyBytes) {
    *err = {errFAILURE, "file ends before its " + std::to_string(h.dwClusters) +
                            " clusters: it is " + std::to_string(scan.fileSize) + " bytes long"};
    return std::nullopt;
  }
  scan.shapeFault = verdict.why;
  tavo::format::Digest digest;
  if (h.dwFlags & TAVO_FLAG_CHECKSUM) {
    // kMatches is provisional here: it only marks that a digest is to be computed, and the
    // comparison after the walk replaces it. A header with a faulty shape is not digested at all.
    scan.checksum = verdict.why ? FileScan::Checksum::kUnchecked : FileScan::Checksum::kMatches;
    if (!verdict.why && !digest.Begin(h)) scan.checksum = FileScan::Checksum::kUnchecked;
  }
  const bool digesting = scan.checksum == FileScan::Checksum::kMatches;
  const uint32_t L = tavo::format::SavedRecordBytes(h);
  tavo::format::BodyReader body(in.stream(), h);
  std::vector<uint8_t> record;  // grown only once the file is known to hold a record
  scan.counts.reserve(h.dwClusters);
  for (uint32_t i = 0; i < h.dwClusters; ++i) {
    uint32_t count = 0;
    if (!body.Count(&count))
      return readFailure("file ends inside cluster " + std::to_string(i) + " of " +
                         std::to_string(h.dwClusters));
    if (count > h.RecordsPerCluster) {
      *err = {errFAILURE, "cluster " + std::to_string(i) + " holds " + std::to_string(count) +
                              " records, more than " + std::to_string(h.RecordsPerCluster)};
      return std::nullopt;
    }
    // The rest of the file must hold these records, or it is cut short;
    // so the record buffer never outgrows the file.
    const uint64_t left = scan.fileSize - in.consumed();
    if (uint64_t{count} * L > left)
      return readFailure("file ends inside a record of cluster " + std::to_string(i));
    // L is the same for every cluster, so this happens once, at the first cluster with records.
    if (count > 0 && record.size() < L) record.resize(L);
    uint64_t low = 0, high = 0;
    for (uint32_t k = 0; k < count; ++k) {
      if (!body.Record(record.data()))
        return readFailure("file ends inside a record of cluster " + std::to_string(i));
      if (digesting) digest.Records(record.data(), L);
      // The trailer ends the record, so its first word, the day, is found by counting back from L.
      scan.days[Load32(record.data() + L - TAVO_SAVED_TRAILER)]++;
      const uint64_t id = tavo::format::SavedId(record.data());
      if (k == 0) low = id;
      high = id;
    }
    // These are the first and last IDs as stored; their order is not checked here, so they are the
    // extremes only if the cluster is sorted. An empty cluster gets 0 and 0, and just its count
    // tells it from one that holds ID 0.
    scan.lowIds.push_back(low);
    scan.highIds.push_back(high);
    scan.counts.push_back(count);
    scan.records += count;
  }
  // The size was taken at open. If the file grew since, more may have been consumed, and the
  // unsigned difference would wrap.
  scan.trailing = scan.fileSize > in.consumed() ? scan.fileSize - in.consumed() : 0;
  // A digest that cannot be finished leaves the result unchecked rather than different, so a
  // failure of the digest itself is not taken for damage.
  if (digesting)
    scan.checksum = !digest.Finish(scan.digest) ? FileScan::Checksum::kUnchecked
                    : std::memcmp(scan.digest, h.CheckSum, sizeof scan.digest) == 0
                        ? FileScan::Checksum::kMatches
                        : FileScan::Checksum::kDiffers;
  return scan;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since repeating it might never make progress.
    // Partial writes go on from where they stopped.
    if (w <= 0) return false;
    p += w, n -= static_cast<size_t>(w);
  }
  return true;
}

// Collects per-cluster reasons into a few lines: the first ones in full,
// then a count of the rest.
class Notes {
 public:
  explicit Notes(std::vector<std::string>* out) : out_(out) {}
  // Once the list holds 20 lines, further ones are only counted, so a file with thousands of
  // broken clusters does not fill memory with notes.
  void Add(std::string line) {
    if (out_->size() < kShown)
      out_->push_back(std::move(line));
    else
      ++more_;
  }
  ~Notes() {
    if (more_)
      out_->push_back("and " + std::to_string(more_) + " more such note" + (more_ == 1 ? "" : "s"));
  }

 private:
  static constexpr size_t kShown = 20;
  std::vector<std::string>* out_;
  uint64_t more_ = 0;
};

std::string Records(uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

std::optional<Salvage> SalvageFile(const std::string& path, int out, uint32_t pageSize,
                                   ScanError* err) {
  std::string why;
  uint64_t fileSize = 0;
  Fd fd(OpenRegular(path, &why, &fileSize));
  if (fd.get() < 0) {
    *err = {errFAILURE, "cannot open file: " + why};
    return std::nullopt;
  }
  Reader in(fd.get());
  Salvage result;
  Header& h = result.header;
  if (!in.Read(reinterpret_cast<uint8_t*>(&h), sizeof h)) {
    *err = {errFAILURE, "file is shorter than a database header (80 bytes): nothing to recover"};
    return std::nullopt;
  }
  auto unusable = [&](tERROR code, const std::string& what) {
    *err = {code, "the header is damaged (" + what + "), so no record can be placed"};
    return std::nullopt;
  };
  const tavo::format::HeaderFault fault = tavo::format::JudgeHeader(&h, ~uint64_t{0}).fault;
  if (fault == tavo::format::HeaderFault::kSignature)
    return unusable(errBAD_SIGNATURE, "no TAVO signature");
  if (fault == tavo::format::HeaderFault::kVersion)
    return unusable(errVERSION_UNSUPPORTED, "its version");
  // Added up in 64 bits, so a damaged data size near the 32-bit limit cannot wrap to a small sum
  // and pass the page check.
  const uint64_t record = uint64_t{8} + h.dwRecordDataSize + TAVO_RECORD_TRAILER;
  if (h.dwRecordIDSize != 8 || record + TAVO_COUNT_BYTES > pageSize)
    return unusable(errFAILURE, "record sizes " + std::to_string(h.dwRecordIDSize) + " and " +
                                    std::to_string(h.dwRecordDataSize));
  // For 4096-byte pages __builtin_ctz gives 12, so at most 19 index bits pass. 2^19 clusters of
  // 4096 bytes are 2^31, which keeps the 32-bit product passed to DeriveHeader from overflowing.
  // Testing the bits first also keeps the shift in the second test below 32.
  if (h.dwIndexBits > 31 - static_cast<uint32_t>(__builtin_ctz(pageSize)) ||
      h.dwClusters != (uint32_t{1} << h.dwIndexBits))
    return unusable(errFAILURE, "clusters " + std::to_string(h.dwClusters) + " with " +
                                    std::to_string(h.dwIndexBits) + " index bits");

  // The shape written: the header a new database of these clusters and
  // records on this page size has, as the module derives it, with nobody
  // attached.
  Header& w = result.written;
  tavo::format::DeriveHeader(&w, pageSize, h.dwClusters * pageSize, h.dwDatabaseId, 8,
                             h.dwRecordDataSize);
  w.dwClients = 0;
  auto writeFailed = [&]() {
    *err = {errFAILURE, std::string("cannot write the recovered file: ") + std::strerror(errno)};
    return std::nullopt;
  };
  // The header goes out before any cluster has been read, so a failure later on leaves a partly
  // written file behind 'out'.
  if (!WriteAll(out, reinterpret_cast<const uint8_t*>(&w), sizeof w)) return writeFailed();

  Notes notes(&result.notes);
  const uint32_t L = tavo::format::SavedRecordBytes(w);
  // The smaller limit wins, except that a damaged 0 is ignored. If 60 records fit the new cluster,
  // a claim of 50 gives 50, while 0 or 900 gives 60.
  const uint32_t perCluster = h.RecordsPerCluster < w.RecordsPerCluster && h.RecordsPerCluster
                                  ? h.RecordsPerCluster
                                  : w.RecordsPerCluster;
  // The body as the damaged file's flags and checksum scrambled it, in
  // records of the sound size.
  Header walked = h;
  walked.dwRecordSize = w.dwRecordSize;
  tavo::format::BodyReader body(in.stream(), walked);
  std::vector<uint8_t> rec(L), image;
  bool readable = true;  // the walk still knows where it is
  // The loop runs to the end even when the input can no longer be read: each remaining cluster is
  // written empty, so the output has as many cluster images as the header was derived for.
  for (uint32_t i = 0; i < h.dwClusters; ++i) {
    // Holds four bytes open for the count, which is known only after the records have been sifted;
    // Store32 fills them in before the write.
    image.assign(4, 0);
    uint32_t kept = 0;
    uint32_t count = 0;
    if (readable && !body.Count(&count)) {
      readable = false;
      notes.Add("the file ends before cluster " + std::to_string(i) + " of " +
                std::to_string(h.dwClusters) +
                (in.error() ? std::string(" (") + std::strerror(in.error()) + ")" : std::string()));
    }
    if (readable) {
      if (count > perCluster) {
        // Without a believable count, the start of the next cluster is unknown, so the walk ends
        // here. The claimed records are not added to 'dropped', as their number means nothing; the
        // note gives the bytes instead.
        readable = false;
        notes.Add("cluster " + std::to_string(i) + " claims " + Records(count) + ", more than " +
                  std::to_string(perCluster) + " fit: the rest of the file cannot be placed (" +
                  std::to_string(fileSize - in.consumed()) + " bytes dropped)");
      }
      uint64_t lastId = 0, misplaced = 0, unordered = 0, cut = 0;
      for (uint32_t k = 0; readable && k < count; ++k) {
        if (!body.Record(rec.data())) {
          readable = false;
          // Counts the record that failed and those after it: if 10 were announced and the read at
          // k = 7 fails, 3 are cut and the 7 before it were still sifted.
          cut = count - k;
          break;
        }
        const uint64_t id = tavo::format::SavedId(rec.data());
        // A record is kept only in the cluster its ID selects and only above the last ID kept. The
        // test of 'kept' lets ID 0 come first although lastId starts at 0. Equal IDs count as
        // unordered, so the first of them stays.
        if (tavo_cluster_of(id, h.dwIndexBits) != i) {
          ++misplaced;
        } else if (kept > 0 && id <= lastId) {
          ++unordered;
        } else {
          image.insert(image.end(), rec.begin(), rec.end());
          // Moves only for kept records, so one stray high ID costs its successors: of 5, 900, 7,
          // 8 in the right cluster, 5 and 900 stay and 7 and 8 are dropped.
          lastId = id;
          ++kept;
        }
      }
      if (misplaced)
        notes.Add("cluster " + std::to_string(i) + ": dropped " + Records(misplaced) +
                  " whose IDs belong to another cluster");
      if (unordered)
        notes.Add("cluster " + std::to_string(i) + ": dropped " + Records(unordered) +
                  " out of ascending ID order");
      if (cut)
        notes.Add("cluster " + std::to_string(i) + ": the file ends inside its records (" +
                  Records(cut) + " of " + std::to_string(count) + " lost)" +
                  (i + 1 < h.dwClusters ? ", and clusters " + std::to_string(i + 1) + " to " +
                                              std::to_string(h.dwClusters - 1) + " are missing"
                                        : std::string()));
      // All three are 0 when the count itself was refused, so the total covers just records lost
      // one by one.
      result.dropped += misplaced + unordered + cut;
    }
    Store32(image.data(), kept);
    result.kept += kept;
    if (!WriteAll(out, image.data(), image.size())) return writeFailed();
  }
  // Bytes after the last cluster can be told only when the walk got that far; after an early stop
  // 'trailing' is left as it was.
  if (readable) result.trailing = fileSize > in.consumed() ? fileSize - in.consumed() : 0;
  return result;
}

}  // namespace tavotool
