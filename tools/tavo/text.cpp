// Parsing and printing of IDs, sizes, hex payloads, flags and record lines.
#include "text.h"

#include <tavo/tavo.h>

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace tavotool {

namespace {

// Returns 0 to 15 for a hex digit of either case, or -1, which ParseNumber and ParseHex test for
// as the error. For example 'b' gives 'b' - 'a' + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the value digit by digit and tests the limit before each step, so 'v' cannot overflow.
// The hex test is exact only when the low four bits of 'max' are set, as in the two limits passed
// here: with a 'max' of 20, "0x1F" would pass as 31.
std::optional<uint64_t> ParseNumber(std::string_view t, uint64_t max) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  // A bare "0x" is too short for this branch and fails in the decimal loop at the 'x'.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    for (char c : t) {
      int d = HexValue(c);
      // Shifting is allowed only while the top digit's place is free. For UINT32_MAX the bound is
      // 0x0FFFFFFF, so a ninth significant digit is refused, while leading zeros do no harm.
      if (d < 0 || v > (max >> 4)) return std::nullopt;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
  }
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This is v * 10 + d > max, rearranged so that it cannot overflow. With max 4294967295 and v
    // 429496729, the digit 5 passes, but 6 lowers the bound to 429496728 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<uint64_t> ParseId(std::string_view text) { return ParseNumber(text, UINT64_MAX); }

std::optional<uint32_t> ParseU32(std::string_view text) {
  auto v = ParseNumber(text, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Checks all digits first and the length second, so "abz" is reported for its position 3 and not
// for its odd length. 'out' stays empty on failure; empty text succeeds with no bytes.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out, std::string* why) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      *why = "not a hex digit at position " + std::to_string(i + 1);
      return false;
    }
  }
  if (text.size() % 2) {
    *why = "odd number of hex digits (" + std::to_string(text.size()) + ")";
    return false;
  }
  out->reserve(text.size() / 2);
  // The checks above guarantee that text[i + 1] exists and that HexValue does not return -1. "4f"
  // gives 4 << 4 | 15 = 79.
  for (size_t i = 0; i < text.size(); i += 2)
    out->push_back(static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  return true;
}

// Takes one sequence at a time: the lead byte gives 'n', the number of continuation bytes, and the
// first bits of the code point 'cp'; each continuation byte adds six bits. C3 A9 starts with cp 3
// and ends with 3 << 6 | 0x29 = 0xE9. Empty text is valid.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
      return false;
    }
    // i + n is the index of the last continuation byte, so this one test covers the reads in the
    // loop below.
    if (i + n >= s.size()) return false;  // the sequence is cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin[n] is the smallest code point that needs 'n' continuation bytes. C0 80 decodes to 0
    // with n = 1, which is below 0x80, so it is refused as overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The text takes 18 characters and a terminator, which fit the buffer. The fixed width makes the
// texts sort in the order of the numbers.
std::string IdText(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(id));
  return buf;
}

std::string RecordLine(uint64_t id, std::span<const uint8_t> data) {
  std::string s = IdText(id);
  if (!data.empty()) s += ' ' + Hex(data);
  return s;
}

std::string RecordJson(uint64_t id, std::span<const uint8_t> data, bool text) {
  Json j;
  j["id"] = IdText(id);
  // 't' is empty both when text was not asked for and when the payload is not text, so both cases
  // print hex. An empty payload counts as text and gives "".
  std::optional<std::string> t = text ? TextOf(data) : std::nullopt;
  if (t)
    j["text"] = *t;
  else
    j["data"] = Hex(data);
  return JsonLine(j);
}

// Each pass takes the word up to the next comma. Blanks are not trimmed, and an empty word is an
// error, so empty text and "checksum," both fail. A repeated name just sets its bit again.
std::optional<uint32_t> ParseFlags(std::string_view text, std::string* why) {
  if (text == "none") return 0u;
  uint32_t flags = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view word =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (word == "checksum") {
      flags |= FLAG_CHECKSUM;
    } else if (word == "scramble") {
      flags |= FLAG_SCRAMBLE;
    } else if (word == "compact-on-save") {
      flags |= FLAG_COMPACT_ON_SAVE;
    } else {
      *why = word.empty()     ? "empty name in the flag list"
             : word == "none" ? "'none' cannot be combined with other flags"
                              : "unknown flag '" + std::string(word) +
                                    "' (use checksum, scramble, compact-on-save or none)";
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return flags;
    start = comma + 1;
  }
}

// The result is for display and may not read back through ParseFlags, which knows neither the last
// two names nor the blank after the comma. Bits without a name here are left out; if no others are
// set, the result is "none".
std::string FlagNames(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{FLAG_CHECKSUM, "checksum"},
                {FLAG_SCRAMBLE, "scramble"},
                {FLAG_COMPACT_ON_SAVE, "compact-on-save"},
                {FLAG_LOAD_ON_NAME, "load-on-name"},
                {FLAG_SAVE_ON_CLOSE, "save-on-close"}};
  std::string s;
  for (const auto& n : kNames) {
    if (!(flags & n.bit)) continue;
    if (!s.empty()) s += ", ";
    s += n.name;
  }
  return s.empty() ? "none" : s;
}

// Splits off an optional unit, reads the rest with ParseNumber and scales it.
std::optional<uint64_t> ParseSize(std::string_view text, uint64_t max) {
  size_t digits = text.size();
  uint64_t unit = 1;
  // The unit's letters, longest form first.
  for (auto [suffix, scale] :
       std::initializer_list<std::pair<std::string_view, uint64_t>>{{"KiB", 1u << 10},
                                                                    {"MiB", 1u << 20},
                                                                    {"GiB", 1u << 30},
                                                                    {"KB", 1u << 10},
                                                                    {"MB", 1u << 20},
                                                                    {"GB", 1u << 30},
                                                                    {"K", 1u << 10},
                                                                    {"M", 1u << 20},
                                                                    {"G", 1u << 30},
                                                                    {"k", 1u << 10},
                                                                    {"m", 1u << 20},
                                                                    {"g", 1u << 30}}) {
    // The text must be longer than the suffix, so a lone "K" is not taken as a unit and then fails
    // as a number.
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      digits = text.size() - suffix.size();
      unit = scale;
      break;
    }
  }
  std::string_view number = text.substr(0, digits);
  // A hex number ending in a unit letter would read two ways: no units on hex.
  if (unit != 1 && number.size() > 1 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X'))
    return std::nullopt;
  auto v = ParseNumber(number, UINT64_MAX);
  // Dividing the limit keeps the product from overflowing. With max 1000000 the bound for K is
  // 976: "976K" gives 999424 and "977K" is refused.
  if (!v || *v > max / unit) return std::nullopt;
  return *v * unit;
}

// Tries the exact units first and rounds only if none divides the size. 1049600 is therefore "1025
// KiB" and not "1.0 MiB", while 1537 becomes "1.5 KiB".
std::string SizeText(uint64_t bytes) {
  static constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (auto [scale, name] : kUnits)
    if (bytes >= scale && bytes % scale == 0) return std::to_string(bytes / scale) + " " + name;
  for (auto [scale, name] : kUnits) {
    if (bytes >= scale) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(bytes) / scale, name);
      return buf;
    }
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Unlike SizeText it does not round: 2097152 gives "2M", but 1536 stays "1536", so ParseSize reads
// back the same count if its limit allows it.
std::string SizeArgument(uint64_t bytes) {
  static constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {1ull << 30, "G"}, {1ull << 20, "M"}, {1ull << 10, "K"}};
  for (auto [scale, name] : kUnits)
    if (bytes >= scale && bytes % scale == 0) return std::to_string(bytes / scale) + name;
  return std::to_string(bytes);
}

std::optional<std::string> TextOf(std::span<const uint8_t> data) {
  size_t end = data.size();
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0 && !data.empty()) return std::nullopt;  // zeros alone are no text
  std::string text(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
  // The zero padding is already cut, so a NUL found here lies inside the text. It needs its own
  // test because IsUtf8 accepts it as ASCII: "ab" with two zeros after it gives "ab", but a zero
  // between 'a' and 'b' gives nothing.
  if (text.find('\0') != std::string::npos || !IsUtf8(text)) return std::nullopt;
  return text;
}

// Joins the members by hand because a compact dump puts no blanks after commas and colons. Nested
// objects recurse, while arrays go through dump and stay compact inside.
std::string JsonLine(const Json& object) {
  std::string s = "{";
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (s.size() > 1) s += ", ";
    s += Json(it.key()).dump() + ": ";
    // The replace handler turns invalid UTF-8 in a value into the replacement character, where the
    // default handler would throw.
    s += it->is_object() ? JsonLine(*it) : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return s + "}";
}

// 'inWord' is kept apart from 'word' so that a pair of quotes with nothing between them still
// yields an empty word. On failure 'words' holds the words completed so far.
bool SplitWords(std::string_view line, std::vector<std::string>* words, std::string* why) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (IsBlank(c) || c == '\r' || c == '\n') {
      if (inWord) words->push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
      inWord = false;
    } else if (c == '"' || c == '\'') {
      // A quoted piece joins what touches it: a"b c"d is the single word ab cd. The search for the
      // closing quote skips over backslashes, so they are ordinary characters in here.
      const size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) {
        *why = std::string("unterminated ") + (c == '"' ? "double" : "single") + " quote";
        return false;
      }
      word.append(line.substr(i + 1, close - i - 1));
      inWord = true;
      i = close;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words->push_back(std::move(word));
  return true;
}

// Besides fields with commas, quotes or line ends, it quotes empty ones and those with a blank at
// either edge. The emptiness test must come before front() and back(). Inner quotes are doubled,
// so a"b becomes "a""b".
std::string CsvField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos && !field.empty() &&
      !IsBlank(field.front()) && !IsBlank(field.back()))
    return std::string(field);
  std::string s = "\"";
  for (char c : field) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

// Each pass reads one field and leaves 'i' at the comma after it or at the end. An empty line
// gives one empty field. On failure 'fields' keeps the fields read before the bad one.
bool ParseCsvLine(std::string_view line, std::vector<std::string>* fields, std::string* why) {
  fields->clear();
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) {
          *why = "unterminated quoted field";
          return false;
        }
        if (line[i] == '"') {
          // Two quotes in a row stand for one quote in the field; a single one closes it.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        field += line[i];
      }
      if (i < line.size() && line[i] != ',') {
        *why = "text after a quoted field";
        return false;
      }
    } else {
      const size_t comma = line.find(',', i);
      field = line.substr(i, comma == std::string_view::npos ? line.npos : comma - i);
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    fields->push_back(std::move(field));
    // The end is tested before the comma is skipped, so "a," goes round once more and yields a
    // second, empty field.
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

}  // namespace tavotool
