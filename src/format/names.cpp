// Writers and parsers of the names of a database's objects and files.
#include "format/names.h"

#include <cstdio>
#include <cstring>

namespace tavo::format {

namespace {

// Builds names from fixed text and upper-case hex digits, and recognises them by checking length
// and fixed parts before the digits. ParseHex does the digit work for the parsers, and ParseWord
// narrows it to eight digits. Length comes first because ParseHex writes one byte for two digits
// without knowing how large the output is.
constexpr size_t kPrefixChars = sizeof kNamePrefix - 1;
constexpr size_t kSuffixChars = sizeof kTempSuffix - 1;
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr char kReplacementLead[] = ".tavo-save-";
// The form earlier builds left beside the target: ".saving-" and six
// characters of their own after its name.
constexpr std::string_view kOldSaveInfix = ".saving-";
constexpr size_t kOldSaveRandom = 6;

// Upper-case hex digits only: the value of 'text', false otherwise.
bool ParseHex(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    // An even position sets the whole byte and an odd one adds the low half, so the buffer needs
    // no clearing: "7F" stores 0x70, then 0x7F. A bad digit later on leaves the earlier bytes
    // written.
    out[i / 2] = static_cast<uint8_t>(i % 2 ? out[i / 2] | v : v << 4);
  }
  return true;
}

bool ParseWord(std::string_view text, uint32_t* value) {
  uint8_t b[4];
  if (text.size() != kFoldDigits || !ParseHex(text, b)) return false;
  // The first digits are the high byte, as %08X prints them: "0000012C" gives 300.
  if (value) *value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return true;
}

}  // namespace

void MappingName(uint32_t fold, char out[kNameChars]) {
  std::snprintf(out, kNameChars, "%s%08X", kNamePrefix, fold);
}

void RegionName(const uint8_t digest[16], char out[kNameChars]) {
  std::memcpy(out, kNamePrefix, kPrefixChars);
  char* p = out + kPrefixChars;
  for (int i = 0; i < 16; ++i) {
    *p++ = kDigits[digest[i] >> 4];
    *p++ = kDigits[digest[i] & 0xF];
  }
  *p = '\0';
}

bool TempLeafName(std::string_view prefix, uint32_t unique, char* out, size_t cap) {
  const int n = std::snprintf(out, cap, "%.*s%08X%s", static_cast<int>(prefix.size()),
                              prefix.data(), unique, kTempSuffix);
  // snprintf returns the full length without the NUL, so n equal to cap already means the text was
  // cut.
  return n >= 0 && static_cast<size_t>(n) < cap;
}

std::string ReplacementPrefix(std::string_view targetName) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the target's own name
  // The unsigned type keeps bytes above 127 from being sign-extended into the hash.
  for (unsigned char c : targetName) h = (h ^ c) * 0x100000001B3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(h));
  return std::string(kReplacementLead) + hex + "-";
}

ReplacementForm ParseReplacementName(std::string_view entry, std::string_view targetName) {
  const std::string prefix = ReplacementPrefix(targetName);
  uint8_t random[kReplacementRandomDigits / 2];
  if (entry.size() == prefix.size() + kReplacementRandomDigits &&
      entry.substr(0, prefix.size()) == prefix && ParseHex(entry.substr(prefix.size()), random))
    return ReplacementForm::kCurrent;
  // The last six characters are counted but not examined.
  if (entry.size() == targetName.size() + kOldSaveInfix.size() + kOldSaveRandom &&
      entry.substr(0, targetName.size()) == targetName &&
      entry.substr(targetName.size(), kOldSaveInfix.size()) == kOldSaveInfix)
    return ReplacementForm::kOld;
  return ReplacementForm::kNone;
}

bool ParseMappingName(std::string_view name, uint32_t* fold) {
  return name.size() == kPrefixChars + kFoldDigits && name.substr(0, kPrefixChars) == kNamePrefix &&
         ParseWord(name.substr(kPrefixChars), fold);
}

bool ParseRegionName(std::string_view name, uint8_t digest[16]) {
  uint8_t d[16];
  if (name.size() != kPrefixChars + 32 || name.substr(0, kPrefixChars) != kNamePrefix ||
      !ParseHex(name.substr(kPrefixChars), d))
    return false;
  // Copied after the whole name has passed, so a refused name leaves the caller's digest
  // untouched; null asks for the check alone.
  if (digest) std::memcpy(digest, d, sizeof d);
  return true;
}

bool ParseTempLeafName(std::string_view name, std::string_view prefix, uint32_t* unique) {
  // Also keeps the positions below inside the name, where substr would otherwise throw.
  if (name.size() != prefix.size() + kFoldDigits + kSuffixChars) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(prefix.size() + kFoldDigits) != kTempSuffix) return false;
  return ParseWord(name.substr(prefix.size(), kFoldDigits), unique);
}

}  // namespace tavo::format
