// Checks a module's metadata record before its entry may run: the tag, the
// plug-in and interface records, the property list and the MD5 digest that
// closes the record and covers every byte before it. The layout is the ABI
// header's DvMetadataHead, then the comment's text, then the digest.
// Beside it, the small services the host lends programs: dv_md5 and
// dv_process_gone.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "dovral/host_internal.h"
#include "platform/platform.h"
#include "util/md5.h"

namespace dovral {
namespace {

constexpr uint32_t kPropInterfaceVersion = 0x21A00082u;
constexpr uint32_t kPropInterfaceComment = 0x20900083u;
constexpr size_t kCommentText = sizeof(DvMetadataHead);  // offset of the comment's bytes
constexpr size_t kDigestSize = DV_METADATA_DIGEST_BYTES;
static_assert(sizeof(DvMetadataHead) == 100);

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
  DvMetadataHead h;
  std::memcpy(&h, m, sizeof h);  // words are little-endian, as this machine's
  if (std::memcmp(h.tag, DV_METADATA_TAG, sizeof h.tag) != 0)
    return "PluginMetadata record does not begin with the \"Dovral\" \"metadata\" tag";

  struct Expect {
    size_t off;
    uint32_t got;
    uint32_t want;
    const char* what;
  };
#define DV_FIELD(f) offsetof(DvMetadataHead, f), h.f
  const Expect fields[] = {
      {DV_FIELD(pluginLength), 20, "PluginRecord length"},
      {DV_FIELD(pluginKind), 1, "PluginRecord kind"},
      {DV_FIELD(ifaceLength), 36, "InterfaceRecord length"},
      {DV_FIELD(ifaceKind), 2, "InterfaceRecord kind"},
      {DV_FIELD(ifacePluginId), h.pluginId, "InterfaceRecord plug-in id"},
      {DV_FIELD(versionPropId), kPropInterfaceVersion, "interface version property id"},
      {DV_FIELD(versionPropSize), 4, "interface version property size"},
      {DV_FIELD(commentPropId), kPropInterfaceComment, "interface comment property id"},
  };
#undef DV_FIELD
  for (const Expect& f : fields)
    if (f.got != f.want) return Mismatch(f.what, f.off, f.got, f.want);

  // The comment's size places the digest; the text must end in its NUL.
  const uint32_t commentSize = h.commentSize;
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

extern "C" DV_EXPORT void dv_md5(const void* data, size_t len, uint8_t digest[16]) {
  tavo::Md5Of(static_cast<const uint8_t*>(data ? data : ""), data ? len : 0, digest);
}

extern "C" DV_EXPORT int dv_process_gone(uint32_t pid) {
  return tavo::platform::ProcessGone(pid) ? 1 : 0;
}
