// The tool's own read of a database file: header, cluster images, days,
// trailing bytes; bounded by the file's length, regular files only.
#include "file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavotool {

namespace {

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Restores one scrambled record of L bytes in place and moves the state
// past it (the block rule of format.h).
void Unscramble(uint8_t* rec, uint32_t L, uint32_t* state) {
  uint32_t t = *state;
  for (uint32_t at = 0; at + 4 <= L; at += 4) {
    const uint32_t c = Load32(rec + at);
    Store32(rec + at, c ^ t);
    t = tavo_scramble_step(t, c);
  }
  *state = tavo_scramble_step(*state, Load32(rec));
}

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

// Sequential reads through a fixed buffer: the memory used never depends
// on a header field.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // False at a short read (end of file or an error).
  bool Read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return false;
      const size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, take);
      pos_ += take, out += take, n -= take, consumed_ += take;
    }
    return true;
  }
  uint64_t consumed() const { return consumed_; }
  int error() const { return error_; }

 private:
  bool Fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got < 0 ? errno : 0;
        return false;
      }
      pos_ = 0, len_ = static_cast<size_t>(got);
      return true;
    }
  }
  int fd_;
  uint8_t buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
  uint64_t consumed_ = 0;
  int error_ = 0;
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
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool IsDatabaseHeader(const Header& h) {
  return std::memcmp(h.dwSignature, TAVO_FILE_SIGNATURE, 4) == 0;
}

std::optional<Header> ReadHeader(const std::string& path) {
  std::string why;
  Fd fd(OpenRegular(path, &why));
  if (fd.get() < 0) return std::nullopt;
  Reader in(fd.get());
  Header h;
  if (!in.Read(reinterpret_cast<uint8_t*>(&h), sizeof h)) return std::nullopt;
  return h;
}

uint64_t ClusterAreaOfFile(const Header& h, uint64_t fileSize) {
  if (fileSize < TAVO_FILE_HEADER_BYTES) return 0;
  // Every cluster image holds at least its count word.
  const uint64_t mostClusters = (fileSize - TAVO_FILE_HEADER_BYTES) / TAVO_COUNT_BYTES;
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
  auto readFailure = [&](std::string what) {
    *err = {errFAILURE, in.error() ? std::string("cannot read file: ") + std::strerror(in.error())
                                   : std::move(what)};
    return std::nullopt;
  };
  if (!in.Read(reinterpret_cast<uint8_t*>(&h), sizeof h))
    return readFailure("file is shorter than a database header (80 bytes)");
  if (!IsDatabaseHeader(h)) {
    *err = {errBAD_SIGNATURE, "not a database file (no TAVO signature)"};
    return std::nullopt;
  }
  if (h.dwVersion != TAVO_FILE_VERSION) {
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
  const uint64_t body = scan.fileSize - sizeof h;
  if (uint64_t{h.dwClusters} * TAVO_COUNT_BYTES > body) {
    *err = {errFAILURE, "file ends before its " + std::to_string(h.dwClusters) +
                            " clusters: it is " + std::to_string(scan.fileSize) + " bytes long"};
    return std::nullopt;
  }
  const uint32_t L = h.dwRecordSize - (TAVO_RECORD_TRAILER - TAVO_SAVED_TRAILER);
  const bool scrambled = (h.dwFlags & TAVO_FLAG_SCRAMBLE) != 0;
  uint32_t state = Load32(h.CheckSum);
  std::vector<uint8_t> record;  // grown only once the file is known to hold a record
  scan.counts.reserve(h.dwClusters);
  for (uint32_t i = 0; i < h.dwClusters; ++i) {
    uint8_t word[4];
    if (!in.Read(word, 4))
      return readFailure("file ends inside cluster " + std::to_string(i) + " of " +
                         std::to_string(h.dwClusters));
    uint32_t count = Load32(word);
    if (scrambled) {
      count ^= state;
      state = tavo_scramble_step(state, count);
    }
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
    if (count > 0 && record.size() < L) record.resize(L);
    uint64_t low = 0, high = 0;
    for (uint32_t k = 0; k < count; ++k) {
      if (!in.Read(record.data(), L))
        return readFailure("file ends inside a record of cluster " + std::to_string(i));
      if (scrambled) Unscramble(record.data(), L, &state);
      scan.days[Load32(record.data() + L - TAVO_SAVED_TRAILER)]++;
      const uint64_t id = Load32(record.data()) | uint64_t{Load32(record.data() + 4)} << 32;
      if (k == 0) low = id;
      high = id;
    }
    scan.lowIds.push_back(low);
    scan.highIds.push_back(high);
    scan.counts.push_back(count);
    scan.records += count;
  }
  scan.trailing = scan.fileSize > in.consumed() ? scan.fileSize - in.consumed() : 0;
  return scan;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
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
  if (!IsDatabaseHeader(h)) return unusable(errBAD_SIGNATURE, "no TAVO signature");
  if (h.dwVersion != TAVO_FILE_VERSION) return unusable(errVERSION_UNSUPPORTED, "its version");
  const uint64_t record = uint64_t{8} + h.dwRecordDataSize + TAVO_RECORD_TRAILER;
  if (h.dwRecordIDSize != 8 || record + TAVO_COUNT_BYTES > pageSize)
    return unusable(errFAILURE, "record sizes " + std::to_string(h.dwRecordIDSize) + " and " +
                                    std::to_string(h.dwRecordDataSize));
  if (h.dwIndexBits > 31 - static_cast<uint32_t>(__builtin_ctz(pageSize)) ||
      h.dwClusters != (uint32_t{1} << h.dwIndexBits))
    return unusable(errFAILURE, "clusters " + std::to_string(h.dwClusters) + " with " +
                                    std::to_string(h.dwIndexBits) + " index bits");

  // The shape written: that of a sound database of these records.
  Header& w = result.written;
  w = h;
  std::memset(w.CheckSum, 0, sizeof w.CheckSum);
  // The top dwIndexBits bits of a 32-bit word.
  w.dwIndexMask = tavo_index_mask(h.dwIndexBits);
  w.dwHeaderSize = pageSize;
  w.dwClusterSize = pageSize;
  w.dwDatabaseSize = pageSize + h.dwClusters * pageSize;
  w.dwCountSize = TAVO_COUNT_BYTES;
  w.dwRecordSize = static_cast<uint32_t>(record);
  w.RecordsPerCluster = static_cast<uint32_t>((pageSize - TAVO_COUNT_BYTES) / record);
  w.dwClients = 0;
  w.dwFlags = 0;
  auto writeFailed = [&]() {
    *err = {errFAILURE, std::string("cannot write the recovered file: ") + std::strerror(errno)};
    return std::nullopt;
  };
  if (!WriteAll(out, reinterpret_cast<const uint8_t*>(&w), sizeof w)) return writeFailed();

  Notes notes(&result.notes);
  const uint32_t L = w.dwRecordSize - (TAVO_RECORD_TRAILER - TAVO_SAVED_TRAILER);
  const uint32_t perCluster = h.RecordsPerCluster < w.RecordsPerCluster && h.RecordsPerCluster
                                  ? h.RecordsPerCluster
                                  : w.RecordsPerCluster;
  const bool scrambled = (h.dwFlags & TAVO_FLAG_SCRAMBLE) != 0;
  uint32_t state = Load32(h.CheckSum);
  std::vector<uint8_t> rec(L), image;
  bool readable = true;  // the walk still knows where it is
  for (uint32_t i = 0; i < h.dwClusters; ++i) {
    image.assign(4, 0);
    uint32_t kept = 0;
    uint8_t word[4];
    if (readable && !in.Read(word, 4)) {
      readable = false;
      notes.Add("the file ends before cluster " + std::to_string(i) + " of " +
                std::to_string(h.dwClusters) +
                (in.error() ? std::string(" (") + std::strerror(in.error()) + ")" : std::string()));
    }
    if (readable) {
      uint32_t count = Load32(word);
      if (scrambled) {
        count ^= state;
        state = tavo_scramble_step(state, count);
      }
      if (count > perCluster) {
        readable = false;
        notes.Add("cluster " + std::to_string(i) + " claims " + Records(count) + ", more than " +
                  std::to_string(perCluster) + " fit: the rest of the file cannot be placed (" +
                  std::to_string(fileSize - in.consumed()) + " bytes dropped)");
      }
      uint64_t lastId = 0, misplaced = 0, unordered = 0, cut = 0;
      for (uint32_t k = 0; readable && k < count; ++k) {
        if (!in.Read(rec.data(), L)) {
          readable = false;
          cut = count - k;
          break;
        }
        if (scrambled) Unscramble(rec.data(), L, &state);
        const uint64_t id = Load32(rec.data()) | uint64_t{Load32(rec.data() + 4)} << 32;
        if (tavo_cluster_of(id, h.dwIndexBits) != i) {
          ++misplaced;
        } else if (kept > 0 && id <= lastId) {
          ++unordered;
        } else {
          image.insert(image.end(), rec.begin(), rec.end());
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
      result.dropped += misplaced + unordered + cut;
    }
    Store32(image.data(), kept);
    result.kept += kept;
    if (!WriteAll(out, image.data(), image.size())) return writeFailed();
  }
  if (readable) result.trailing = fileSize > in.consumed() ? fileSize - in.consumed() : 0;
  return result;
}

}  // namespace tavotool
