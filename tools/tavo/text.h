// The tool's text formats: record IDs, sizes, hex payloads, text payloads,
// the flag list, record lines and the words of a shell line.
#pragma once

#include <nlohmann/json.hpp>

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
// A byte count: decimal or 0x hex, with an optional K, M or G (powers of
// 1024; "KiB", "k" and "KB" read the same), at most 'max'.
std::optional<uint64_t> ParseSize(std::string_view text, uint64_t max);
// "1 MiB", "4 KiB", "1000 bytes": the largest unit that divides exactly.
std::string SizeText(uint64_t bytes);
// "2M", "64K", "1000": the size as --max-size takes it, exactly.
std::string SizeArgument(uint64_t bytes);

// Hex digits of either case, two per byte. On failure false, and 'why'
// says what is wrong.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out, std::string* why);
bool IsUtf8(std::string_view text);
// The payload as text when it is UTF-8 with no NUL before its zero
// padding and not zeros alone; the padding is not part of the text.
std::optional<std::string> TextOf(std::span<const uint8_t> data);

// Lower-case hex of the bytes.
std::string Hex(std::span<const uint8_t> bytes);
// "0x" and 16 upper-case hex digits.
std::string IdText(uint64_t id);
// "0x…ID hexdata", or the ID alone for a zero-size payload; no newline.
std::string RecordLine(uint64_t id, std::span<const uint8_t> data);
// {"id": "0x…", "data": "…"}, or "text" in place of "data" when 'text'
// is asked for and the payload is text; no newline.
std::string RecordJson(uint64_t id, std::span<const uint8_t> data, bool text = false);
// One JSON object on one line, keys in their insertion order, ", " and
// ": " between them: the form of every JSON line the tool writes.
using Json = nlohmann::ordered_json;
std::string JsonLine(const Json& object);

// Words of a shell line: blanks separate them; "double" and 'single'
// quotes and backslash keep blanks in a word. False with 'why' on an
// unterminated quote.
bool SplitWords(std::string_view line, std::vector<std::string>* words, std::string* why);

// CSV (RFC 4180): a field quoted when it must be; the fields of one line.
std::string CsvField(std::string_view field);
bool ParseCsvLine(std::string_view line, std::vector<std::string>* fields, std::string* why);

// A comma list of checksum, scramble, compact-on-save, or none alone.
std::optional<uint32_t> ParseFlags(std::string_view text, std::string* why);
// "checksum, scramble" for the bits set, "none" for none.
std::string FlagNames(uint32_t flags);

}  // namespace tavotool
