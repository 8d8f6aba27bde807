// Parsing and printing of IDs, sizes, hex payloads, flags and record lines.
#include "text.h"

#include <tavo/tavo.h>

#include <cstdio>

namespace tavotool {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseNumber(std::string_view t, uint64_t max) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    for (char c : t) {
      int d = HexValue(c);
      if (d < 0 || v > (max >> 4)) return std::nullopt;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
  }
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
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
  for (size_t i = 0; i < text.size(); i += 2)
    out->push_back(static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  return true;
}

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
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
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

std::string RecordJson(uint64_t id, std::span<const uint8_t> data) {
  return "{\"id\": \"" + IdText(id) + "\", \"data\": \"" + Hex(data) + "\"}";
}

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

bool ParseImport(std::string_view input, std::vector<ImportRecord>* out, size_t* badLine,
                 std::string* why) {
  out->clear();
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? input.npos : nl - pos);
    pos = nl == std::string_view::npos ? input.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    size_t gap = 0;
    while (gap < line.size() && !IsBlank(line[gap])) ++gap;
    std::string_view idText = line.substr(0, gap);
    std::string_view rest = line.substr(gap);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    *badLine = lineNo;
    for (char c : rest) {
      if (IsBlank(c)) {
        *why = "more than an ID and its data";
        return false;
      }
    }
    ImportRecord rec{lineNo, 0, {}};
    auto id = ParseId(idText);
    if (!id) {
      *why = "bad ID '" + std::string(idText) + "' (decimal or 0x hex, 64-bit)";
      return false;
    }
    rec.id = *id;
    std::string hexWhy;
    if (!ParseHex(rest, &rec.data, &hexWhy)) {
      *why = "bad data: " + hexWhy;
      return false;
    }
    out->push_back(std::move(rec));
  }
  return true;
}

}  // namespace tavotool
