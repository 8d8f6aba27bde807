// What the tool reads of a database file by itself, through the format's
// own header rules and streaming reader (src/format, the module's too): the header, every cluster image (unscrambled when the
// body is scrambled), the last-access days and the bytes after the last
// cluster. Nothing is sized from a header field beyond what the file's own
// length can hold, and only regular files are opened.
#pragma once

#include <tavo/tavo.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavotool {

using Header = TavoFileHeader;

// A read-only descriptor of 'path' when it names a regular file; opening
// never blocks (a FIFO put in its place is refused, not waited on). On
// failure -1 and 'why' says it in plain words ("No such file or
// directory", "is a directory", "is not a regular file").
int OpenRegular(const std::string& path, std::string* why, uint64_t* size = nullptr);

// The first 80 bytes of a regular file, whatever they hold; nullopt when
// the file cannot be read or is shorter.
std::optional<Header> ReadHeader(const std::string& path);
bool IsDatabaseHeader(const Header& h);

struct FileScan {
  Header header{};
  uint64_t fileSize = 0;
  uint64_t records = 0;
  uint64_t trailing = 0;                  // bytes after the last cluster image
  std::vector<uint32_t> counts;           // records of each cluster image
  std::vector<uint64_t> lowIds, highIds;  // of each cluster image's records (0 when empty)
  std::map<uint32_t, uint64_t> days;      // last-access day -> records
  // The format's judgement of the header's shape, which a load holds the
  // file to: null when sound, else the first fault ("bad record size").
  const char* shapeFault = nullptr;
  // With TAVO_FLAG_CHECKSUM, the format's digest of what was read against
  // the header's CheckSum; not checked when the shape is unsound (the
  // digest covers a header area the shape sizes).
  enum class Checksum { kNone, kMatches, kDiffers, kUnchecked } checksum = Checksum::kNone;
  uint8_t digest[16] = {};  // computed, when checked
};

struct ScanError {
  tERROR code;
  std::string what;
};

// Reads the header and walks the cluster images; on failure says why.
std::optional<FileScan> ScanFile(const std::string& path, ScanError* err);

// What a salvage kept and dropped.
struct Salvage {
  Header header{};    // the damaged file's
  Header written{};   // of the file written: a sound shape, no checksum, plain body
  uint64_t kept = 0;  // records written
  uint64_t dropped = 0;
  uint64_t trailing = 0;           // bytes after the last cluster image, ignored
  std::vector<std::string> notes;  // what was dropped and why, in file order
};

// Reads 'path' as far as it can and writes to 'out' a database file of its
// shape, unscrambled and without a checksum, holding every complete record
// that lies in its own cluster in ascending ID order. A count word above
// what a cluster holds ends the walk (nothing after it can be placed); a
// cut file keeps what came before the cut. Fails only when the header
// itself is unusable, or 'out' cannot be written.
std::optional<Salvage> SalvageFile(const std::string& path, int out, uint32_t pageSize,
                                   ScanError* err);

// The cluster area, in bytes, that the file's own clusters need: what a
// load of it may be given by default. Zero when the header is unusable.
uint64_t ClusterAreaOfFile(const Header& h, uint64_t fileSize);

}  // namespace tavotool
