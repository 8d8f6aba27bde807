// The tool's own read of a database file: header, cluster counts, liveness.
#include "file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "tavo/persistence/persistence.h"
#include "tavo/storage/mapping_name.h"

namespace tavotool {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool ReadExact(std::FILE* f, void* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

}  // namespace

std::optional<DatabaseHeader> ReadHeader(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rbe"));
  DatabaseHeader h;
  if (!f || !ReadExact(f.get(), &h, sizeof h)) return std::nullopt;
  return h;
}

std::optional<FileScan> ScanFile(const std::string& path, ScanError* err) {
  FilePtr f(std::fopen(path.c_str(), "rbe"));
  if (!f) {
    *err = {errFAILURE, std::string("cannot open file: ") + std::strerror(errno)};
    return std::nullopt;
  }
  FileScan scan;
  DatabaseHeader& h = scan.header;
  if (!ReadExact(f.get(), &h, sizeof h)) {
    *err = {errFAILURE, "file is shorter than a database header (80 bytes)"};
    return std::nullopt;
  }
  if (std::memcmp(h.dwSignature, TAVO_FILE_SIGNATURE, 4) != 0) {
    *err = {errBAD_SIGNATURE, "not a database file (no TAVO signature)"};
    return std::nullopt;
  }
  if (h.dwVersion != TAVO_FILE_VERSION) {
    char v[16];
    std::snprintf(v, sizeof v, "0x%08X", h.dwVersion);
    *err = {errVERSION_UNSUPPORTED, std::string("unsupported version ") + v};
    return std::nullopt;
  }
  // A saved record is the record without its access counter, and a record
  // holds at least its 8-byte ID and the 8-byte trailer.
  if (h.dwRecordSize < 16) {
    *err = {errFAILURE, "damaged header: record size " + std::to_string(h.dwRecordSize)};
    return std::nullopt;
  }
  const uint32_t savedRecord = h.dwRecordSize - 4;
  const bool scrambled = (h.dwFlags & FLAG_SCRAMBLE) != 0;
  uint32_t state = tavo::Load32(h.CheckSum);
  std::vector<uint8_t> record(savedRecord);
  for (uint32_t i = 0; i < h.dwClusters; ++i) {
    uint8_t word[4];
    if (!ReadExact(f.get(), word, 4)) {
      *err = {errFAILURE, "file ends inside cluster " + std::to_string(i) + " of " +
                              std::to_string(h.dwClusters)};
      return std::nullopt;
    }
    uint32_t count = tavo::Load32(word);
    if (scrambled) {
      count ^= state;
      state = tavo::ScrambleStep(state, count);
    }
    if (count > h.RecordsPerCluster) {
      *err = {errFAILURE, "cluster " + std::to_string(i) + " holds " + std::to_string(count) +
                              " records, more than " + std::to_string(h.RecordsPerCluster)};
      return std::nullopt;
    }
    for (uint32_t k = 0; k < count; ++k) {
      if (!ReadExact(f.get(), record.data(), savedRecord)) {
        *err = {errFAILURE, "file ends inside a record of cluster " + std::to_string(i)};
        return std::nullopt;
      }
      if (scrambled) state = tavo::ScrambleStep(state, tavo::Load32(record.data()) ^ state);
    }
    scan.counts.push_back(count);
    scan.records += count;
  }
  return scan;
}

namespace {
// Opens the live region of the file name, if any, as one more holder.
tavo::platform::Region* Probe(const std::string& canonicalPath) {
  char name[64];
  tavo::MappingNameFor(canonicalPath.c_str(), name);
  tavo::platform::Region* r = nullptr;
  return tavo::platform::os().OpenRegion(name, &r).ok() ? r : nullptr;
}
}  // namespace

uint32_t LiveHolders(const std::string& canonicalPath) {
  tavo::platform::Region* m = Probe(canonicalPath);
  if (!m) return 0;
  // The probe holds the region too while it looks.
  uint32_t holders = 0;
  if (!tavo::platform::os().LiveHolders(m, &holders).ok()) holders = 0;
  tavo::platform::os().CloseRegion(m);
  return holders > 0 ? holders - 1 : 0;
}

bool IsLive(const std::string& canonicalPath) {
  tavo::platform::Region* m = Probe(canonicalPath);
  if (m) tavo::platform::os().CloseRegion(m);
  return m != nullptr;
}

std::string Unreadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = "is a directory";
  ::close(fd);
  return why;
}

}  // namespace tavotool
