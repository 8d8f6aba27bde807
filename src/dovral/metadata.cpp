// Checks a module's metadata record before its entry may run: the tag, the
// plug-in and interface records, the property list and the MD5 digest that
// closes the record and covers every byte before it.
//
// Layout (32-bit little-endian words): 0 "Dovral\0", 7 "metadata\0",
// 16 PluginRecord (length 20, kind 1, 0, 0, plug-in id, -12),
// 40 InterfaceRecord (length 36, kind 2, plug-in id, 0, version, 70, 0, 0,
// interface id, -12), 80 interface version property (id, size 4, value),
// 92 interface comment property (id, size, text with NUL), then the digest.
#include <cstdio>
#include <cstring>
#include <string>

#include "dovral/host_internal.h"
#include "util/md5.h"

namespace dovral {
namespace {

constexpr uint32_t kPropInterfaceVersion = 0x21A00082u;
constexpr uint32_t kPropInterfaceComment = 0x20900083u;
constexpr size_t kCommentText = 100;  // offset of the comment's bytes
constexpr size_t kDigestSize = 16;

uint32_t Word(const uint8_t* p, size_t off) {
  return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
         static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}

std::string Mismatch(const char* what, size_t off, uint32_t got, uint32_t want) {
  char text[160];
  std::snprintf(text, sizeof text, "%s at offset %zu is %u, expected %u", what, off, got, want);
  return text;
}

}  // namespace

std::string CheckMetadata(const void* record, size_t size) {
  if (!record) return "no PluginMetadata record";
  const auto* m = static_cast<const uint8_t*>(record);
  if (size < kCommentText + 1 + kDigestSize)
    return "PluginMetadata record too short (" + std::to_string(size) + " bytes)";
  if (std::memcmp(m, "Dovral\0metadata\0", 16) != 0)
    return "PluginMetadata record does not begin with the \"Dovral\" \"metadata\" tag";

  struct Expect {
    size_t off;
    uint32_t want;
    const char* what;
  };
  const uint32_t pluginId = Word(m, 32);
  const Expect fields[] = {
      {16, 20, "PluginRecord length"},
      {20, 1, "PluginRecord kind"},
      {40, 36, "InterfaceRecord length"},
      {44, 2, "InterfaceRecord kind"},
      {48, pluginId, "InterfaceRecord plug-in id"},
      {80, kPropInterfaceVersion, "interface version property id"},
      {84, 4, "interface version property size"},
      {92, kPropInterfaceComment, "interface comment property id"},
  };
  for (const Expect& f : fields) {
    const uint32_t got = Word(m, f.off);
    if (got != f.want) return Mismatch(f.what, f.off, got, f.want);
  }

  // The comment's size places the digest; the text must end in its NUL.
  const uint32_t commentSize = Word(m, 96);
  if (commentSize == 0 || commentSize > size - kCommentText - kDigestSize)
    return "interface comment size " + std::to_string(commentSize) +
           " does not fit the PluginMetadata record";
  if (m[kCommentText + commentSize - 1] != 0) return "interface comment is not NUL-terminated";

  const size_t digestAt = kCommentText + commentSize;
  uint8_t digest[kDigestSize];
  tavo::Md5Of(m, digestAt, digest);
  if (std::memcmp(digest, m + digestAt, kDigestSize) != 0)
    return "PluginMetadata digest does not match the record";
  return {};
}

}  // namespace dovral
