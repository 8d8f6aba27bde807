// The tool's text formats: record IDs, sizes, hex payloads, the flag list,
// record lines (plain and JSON) and the lines of an import.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavotool {

// Decimal or "0x" hexadecimal, unsigned 64-bit, nothing else (no sign, no
// blanks, no overflow).
std::optional<uint64_t> ParseId(std::string_view text);
// The same rule for 32-bit counts and sizes.
std::optional<uint32_t> ParseU32(std::string_view text);

// Hex digits of either case, two per byte. On failure false, and 'why'
// says what is wrong.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out, std::string* why);
bool IsUtf8(std::string_view text);

// Lower-case hex of the bytes.
std::string Hex(std::span<const uint8_t> bytes);
// "0x" and 16 upper-case hex digits.
std::string IdText(uint64_t id);
// "0x…ID hexdata", or the ID alone for a zero-size payload; no newline.
std::string RecordLine(uint64_t id, std::span<const uint8_t> data);
// {"id": "0x…", "data": "…"}; no newline.
std::string RecordJson(uint64_t id, std::span<const uint8_t> data);

// A comma list of checksum, scramble, compact-on-save, or none alone.
std::optional<uint32_t> ParseFlags(std::string_view text, std::string* why);
// "checksum, scramble" for the bits set, "none" for none.
std::string FlagNames(uint32_t flags);

// One record line of an import, checked for syntax; the data length is
// checked once the database's data size is known.
struct ImportRecord {
  size_t line;  // 1-based line number in the input
  uint64_t id;
  std::vector<uint8_t> data;
};
// Parses every line of 'input' (blank lines and '#' comments skipped, CRLF
// accepted). On the first bad line returns false with its number and why.
bool ParseImport(std::string_view input, std::vector<ImportRecord>* out, size_t* badLine,
                 std::string* why);

}  // namespace tavotool
