// The module's entry: import resolution, registration of the record
// database interface with its tables, and the metadata record.
#include "tavo/module/entry.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/fault_guard.h"
#include "tavo/core/trace.h"
#include "tavo/module/lifecycle.h"
#include "tavo/module/properties.h"
#include "tavo/persistence/persistence.h"
#include "tavo/records/records.h"
#include "tavo/storage/init_new.h"
#include "util/md5.h"

namespace tavo {

namespace {

// Gives the host the tables through which it reaches the module, and exports the metadata bytes.
// Loading runs in a fixed order: store the root, install the fault handler, resolve the imports,
// register the interface and, where the host offers AddProperties, add the module's own
// properties. A negative code from a host call ends the load with 0 and is left in *result.
// Unloading only clears the root.
const DvImportEntry kImportTable[] = {
    {reinterpret_cast<void*>(&g_Now), DV_IMPORT_NOW_KIND, DV_IMPORT_NOW_ID},
    {reinterpret_cast<void*>(&g_DTIntervalGet), DV_IMPORT_DTINTERVAL_KIND, DV_IMPORT_DTINTERVAL_ID},
    {nullptr, 0, 0},
};

// Position carries the meaning here: ObjectInit sits in slot 2, ObjectInitDone in slot 3 and
// ObjectClose in slot 5, so no entry may shift. The length 12 is repeated in the RegisterInterface
// call.
const DvInternalHandler kInternalTable[12] = {
    nullptr, nullptr, ObjectInit, ObjectInitDone, nullptr, ObjectClose,
    nullptr, nullptr, nullptr,    nullptr,        nullptr, nullptr,
};

// Erases a method's signature so that differently typed methods fit one array. The compiler no
// longer checks the parameters after this, so a changed signature must be matched by whoever calls
// through the table.
template <class F>
DvFn Fn(F f) {
  return reinterpret_cast<DvFn>(f);
}

// A method's index is its place in the interface. One entry too many fails to compile, but a
// missing one would silently leave a null at the end.
const DvFn kMethodTable[TAVO_METHOD_COUNT] = {
    Fn(&InitNew),      Fn(&Load),      Fn(&Save),          Fn(&GetRecord),   Fn(&UpdateRecord),
    Fn(&DeleteRecord), Fn(&GetDBInfo), Fn(&ClearDatabase), Fn(&EnumRecords),
};

constexpr char kComment[] = "Tavo";
// sizeof counts the comment's NUL, so the body is 100 + 5 = 105 bytes; with the 16 of the digest
// that makes the 121 of MetadataBytes. A longer comment breaks the assertion below until the array
// grows too.
constexpr size_t kMetadataBody = sizeof(DvMetadataHead) + sizeof kComment;
static_assert(sizeof(DvMetadataHead) == 100);
static_assert(kMetadataBody + DV_METADATA_DIGEST_BYTES == sizeof(MetadataBytes));

// The first two rows carry a constant or the address of kComment and have no handlers; the other
// four hold zeros and work through their handlers. The count 6 is repeated at registration.
const DvPropertyEntry kPropertyTable[6] = {
    {PROP_INTERFACE_VERSION, 1, 4, 4, nullptr, nullptr},
    {PROP_INTERFACE_COMMENT, reinterpret_cast<uintptr_t>(kComment), sizeof(kComment), 12, nullptr,
     nullptr},
    {PROP_FLAGS, 0, 0, 0, GetFlagsProp, SetFlagsProp},
    {PROP_MAX_AGE_DAYS, 0, 0, 0, GetMaxAgeProp, SetMaxAgeProp},
    {PROP_MAX_SIZE, 0, 0, 0, GetMaxSizeProp, SetMaxSizeProp},
    {PROP_FILE_NAME, 0, 0, 0, GetFileNameProp, SetFileNameProp},
};

// Properties of this implementation's own, served beside the table above.
const DvPropertyEntry kOwnProperties[] = {
    {PROP_LIVE_HOLDERS, 0, 0, 0, GetLiveHoldersProp, nullptr},
    {PROP_RECORDS_DISCARDED, 0, 0, 0, GetRecordsDiscardedProp, nullptr},
    {PROP_REGION_CHECK, 0, 0, 0, GetRegionCheckProp, SetRegionCheckProp},
    {PROP_SHARED_READS, 0, 0, 0, GetSharedReadsProp, SetSharedReadsProp},
    {PROP_FEED_AGENT, 0, 0, 0, GetFeedAgentProp, SetFeedAgentProp},
    {PROP_FEED_STATUS, 0, 0, 0, nullptr, SetFeedStatusProp},
    {PROP_FEED_CHANGES, 0, 0, 0, GetFeedChangesProp, SetFeedChangesProp},
    {PROP_FEED_APPLY, 0, 0, 0, nullptr, SetFeedApplyProp},
    {PROP_FEED_CURSOR, 0, 0, 0, GetFeedCursorProp, SetFeedCursorProp},
};

constexpr MetadataBytes BuildMetadata() {
  DvMetadataHead h{};
  for (int i = 0; i < 16; ++i) h.tag[i] = DV_METADATA_TAG[i];
  h.pluginLength = 20;
  h.pluginKind = 1;
  h.pluginId = PID_TAVO;
  h.pluginCodepage = DV_METADATA_CODEPAGE;
  h.ifaceLength = 36;
  h.ifaceKind = 2;
  h.ifacePluginId = PID_TAVO;
  h.ifaceVersion = 1;
  h.ifaceSeventy = 70;
  h.ifaceId = IID_TAVO;
  h.ifaceCodepage = DV_METADATA_CODEPAGE;
  h.versionPropId = PROP_INTERFACE_VERSION;
  h.versionPropSize = 4;
  h.versionPropValue = 1;
  h.commentPropId = PROP_INTERFACE_COMMENT;
  h.commentSize = sizeof kComment;
  // bit_cast yields the head's bytes in memory order and is allowed in a constant expression,
  // where memcpy is not.
  const auto head = std::bit_cast<std::array<unsigned char, sizeof h>>(h);
  MetadataBytes m{};
  size_t at = 0;
  for (unsigned char c : head) m.bytes[at++] = c;
  // The loop runs over the whole array, NUL included, which agrees with commentSize.
  for (char c : kComment) m.bytes[at++] = static_cast<unsigned char>(c);
  uint8_t body[kMetadataBody] = {};
  for (size_t i = 0; i < kMetadataBody; ++i) body[i] = m.bytes[i];
  // The digest covers bytes 0 to 104 and lands in bytes 105 to 120, so it must come after every
  // other byte is set.
  Md5Of(body, kMetadataBody, m.bytes + kMetadataBody);
  return m;
}

}  // namespace

}  // namespace tavo

using namespace tavo;

extern "C" {

// constinit makes the build fail unless the bytes, digest included, are computed at compile time.
// The extern declaration in the header gives this const its external linkage.
constinit const MetadataBytes PluginMetadata = BuildMetadata();

DV_EXPORT uint32_t PluginEntry(hOBJECT root, uint32_t reason, tERROR* result) {
  switch (reason) {
    case DV_REASON_LOAD: {
      g_root = root;
      *result = 0;
      platform::InstallFaultHandler();
      const DvSystemMethods* sys = root->sys;
      tERROR e = sys->ResolveImports(root, 0, kImportTable, PID_TAVO);
      *result = e;
      if (e < 0) {
        Trace(root, kTraceError, "cannot resolve the import table of \"Tavo\": %terr", e);
        return 0;
      }
      // The size of DatabaseObject goes along because Data() later treats the object's data block
      // as that type.
      e = sys->RegisterInterface(root, IID_TAVO, PID_TAVO, 0, 1, 70, kInternalTable, 12,
                                 kMethodTable, TAVO_METHOD_COUNT, kPropertyTable, 6,
                                 sizeof(DatabaseObject), 0);
      if (e < 0) Trace(root, kTraceRegistration, "tavo\t(IID_TAVO) registered [error=0x%08x]", e);
      *result = e;
      if (e < 0) {
        Trace(root, kTraceError, "cannot register \"Tavo\" interface");
        return 0;
      }
      // A host without AddProperties serves the registered six alone.
      if (!DV_SYSTEM_HAS(sys, AddProperties)) return 1;
      // This count follows the array by itself, so a property can be added without touching the
      // call. On success *result keeps the code of the registration.
      e = sys->AddProperties(root, IID_TAVO, kOwnProperties,
                             sizeof kOwnProperties / sizeof kOwnProperties[0]);
      if (e < 0) {
        *result = e;
        Trace(root, kTraceError, "cannot add the properties of \"Tavo\": %terr", e);
        return 0;
      }
      return 1;
    }
    case DV_REASON_UNLOAD:
      g_root = nullptr;
      return 1;
    default:
      return 1;
  }
}
}
