// Dumps: what export writes and import reads, in three formats (list,
// JSON Lines, CSV), each opened by a line that describes the database.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavotool {

enum class Format { kList, kJsonl, kCsv };
std::optional<Format> ParseFormat(std::string_view text);
const char* FormatName(Format f);

// The database a dump was taken from: enough to create FILE anew.
struct DumpHeader {
  uint32_t version = 1;  // of the dump format
  uint32_t dataSize = 0;
  uint32_t dbId = 0;
  uint32_t flags = 0;     // checksum and scramble bits the file had
  uint32_t clusters = 1;  // at the export
  uint64_t maxSize = 0;   // cluster area the exporting object could grow to
};

// Writes records in one format; the header line only when asked.
class DumpWriter {
 public:
  DumpWriter(std::FILE* out, Format format, bool text) : out_(out), format_(format), text_(text) {}
  void Header(const DumpHeader& h);
  // The column line of CSV ("id,data"); nothing for the other formats.
  void Columns();
  void Record(uint64_t id, std::span<const uint8_t> data);

 private:
  std::FILE* out_;
  Format format_;
  bool text_;
};

struct DumpRecord {
  size_t line;  // 1-based, in the input
  uint64_t id;
  std::vector<uint8_t> data;  // hex decoded, or the text's bytes
  bool text = false;          // data is text, zero-padded when stored
};

struct DumpInput {
  Format format = Format::kList;
  std::optional<DumpHeader> header;
  std::vector<DumpRecord> records;  // in input order, one per ID
};

// Reads a whole dump; the format comes from 'format' or, when not given,
// from the input itself. With 'keys', the ID field of every line is a text
// key (the ID is its hash); CSV and JSON Lines also take a "key" column.
// A second line for one ID is an error naming both lines, unless
// 'lastWins'. Any bad line: InputFail("NAME:LINE: why").
DumpInput ParseDump(std::string_view input, std::optional<Format> format, const std::string& name,
                    bool keys, bool lastWins);

}  // namespace tavotool
