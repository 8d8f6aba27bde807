// The fake plug-in of the host tests and its metadata record.
#include "fake_module.h"

#include <cstdio>
#include <cstring>

namespace hosttest {
namespace {

// The one state shared by the plug-in's callbacks and the tests: tests set switches such as
// initResult before a load or create, and the callbacks leave counts and results to check.
FakeState g_fake;

// The scan for a zeroed block must come before the first write to d, since it covers the fields
// set below it. Returning initResult lets a test make the initialisation fail.
tERROR FakeInit(hOBJECT obj) {
  FakeData* d = DataOf(obj);
  const auto* bytes = reinterpret_cast<const uint8_t*>(d);
  bool zero = true;
  for (size_t i = 0; i < sizeof(FakeData); ++i) zero = zero && bytes[i] == 0;
  d->initSawZeroBlock = zero ? 1 : 0;
  d->value = 5;
  ++g_fake.inits;
  return g_fake.initResult;
}

// Creates, names and finishes the child sync object, each step only if the one before succeeded;
// the first error is returned. The name's size counts its NUL.
tERROR FakeInitDone(hOBJECT obj) {
  ++g_fake.initDones;
  FakeData* d = DataOf(obj);
  const DvSystemMethods* sys = obj->sys;
  tERROR e = sys->CreateChildObject(obj, &d->sync, DV_IID_SYNC, 0, 0);
  if (e >= 0)
    e = sys->SetStringProperty(d->sync, 0, DV_PROP_OBJECT_NAME, g_fake.syncName.c_str(),
                               static_cast<uint32_t>(g_fake.syncName.size() + 1), -12);
  if (e >= 0) e = sys->FinishChildObject(d->sync);
  return e;
}

// Locks the child through its method table while the parent is closing and keeps the result for
// the test, which shows whether the child is still usable then. Only a lock that was obtained is
// released.
tERROR FakeClose(hOBJECT obj) {
  ++g_fake.closes;
  hOBJECT sync = DataOf(obj)->sync;
  if (sync && sync->methods) {
    g_fake.closeLockResult = reinterpret_cast<DvLockFn>(sync->methods[0])(sync, 1000);
    if (g_fake.closeLockResult >= 0) reinterpret_cast<DvReleaseFn>(sync->methods[1])(sync);
  }
  return 0;
}

// The sum travels back as a success code: with the 5 that FakeInit stores, n = 3 returns 8.
tERROR MethodAdd(hOBJECT obj, uint32_t n) { return static_cast<tERROR>(DataOf(obj)->value + n); }
// The call gets the address of the by-value parameter, so a size written back there does not reach
// the caller.
tERROR MethodSend(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* buffer, uint32_t size) {
  return obj->sys->SendObjectMessage(obj, msgClass, msgId, nullptr, buffer, &size);
}

// 32-bit field handlers in the module's style: size first, null buffer
// asks for the size, a short buffer is refused.
tERROR GetValue(hOBJECT obj, uint32_t* size, uint32_t, void* buffer, uint32_t bufferSize) {
  *size = 4;
  if (!buffer) return 0;
  if (bufferSize < 4) return errDV_BUFFER_SMALL;
  std::memcpy(buffer, &DataOf(obj)->value, 4);
  return 0;
}
tERROR SetValue(hOBJECT obj, uint32_t* size, uint32_t, void* buffer, uint32_t bufferSize) {
  *size = 4;
  if (!buffer) return 0;
  if (bufferSize < 4) return errDV_BUFFER_SMALL;
  std::memcpy(&DataOf(obj)->value, buffer, 4);
  return 0;
}
// The size follows the current text and counts its NUL, so "abc" reports 4. It is set before the
// buffer checks, so a refused caller still learns what to allocate.
tERROR GetText(hOBJECT obj, uint32_t* size, uint32_t, void* buffer, uint32_t bufferSize) {
  const char* t = DataOf(obj)->text;
  *size = static_cast<uint32_t>(std::strlen(t) + 1);
  if (!buffer) return 0;
  if (bufferSize < *size) return errDV_BUFFER_SMALL;
  std::memcpy(buffer, t, *size);
  return 0;
}
// Reports the field's whole capacity until a text is stored, then the stored length with its NUL.
// The input needs no NUL within bufferSize; a text that leaves no room for one is refused and the
// old text stays.
tERROR SetText(hOBJECT obj, uint32_t* size, uint32_t, void* buffer, uint32_t bufferSize) {
  *size = sizeof(FakeData::text);
  if (!buffer) return 0;
  const size_t n = strnlen(static_cast<const char*>(buffer), bufferSize);
  if (n >= sizeof(FakeData::text)) return errDV_BUFFER_SMALL;
  std::memcpy(DataOf(obj)->text, buffer, n);
  DataOf(obj)->text[n] = 0;
  *size = static_cast<uint32_t>(n + 1);
  return 7;  // a positive success travels back unchanged
}

const char kConstText[] = "Fake";

// The position selects the event, so the null entries must stay: FakeInit is at index 2,
// FakeInitDone at 3 and FakeClose at 5. The entries after it are null too.
const DvInternalHandler kInternals[12] = {nullptr,      nullptr, FakeInit,
                                          FakeInitDone, nullptr, FakeClose};
const DvFn kMethods[kFakeMethodCount] = {reinterpret_cast<DvFn>(&MethodAdd),
                                         reinterpret_cast<DvFn>(&MethodSend)};
// Constant entries hold their value or address and size in the table and have no handlers; the
// others leave those words zero and work through a getter and setter. A null setter makes
// kPropReadOnly read-only.
const DvPropertyEntry kProps[kFakePropCount] = {
    {kPropConstValue, 0x01020304, 4, 4, nullptr, nullptr},
    {kPropConstText, reinterpret_cast<uintptr_t>(kConstText), sizeof kConstText, 12, nullptr,
     nullptr},
    {kPropValue, 0, 0, 0, GetValue, SetValue},
    {kPropText, 0, 0, 0, GetText, SetText},
    {kPropReadOnly, 0, 0, 0, GetValue, nullptr},
};

// Appends the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

FakeState& Fake() { return g_fake; }
// This also discards the import pointers filled at load, so reset before creating a FakeHost, not
// after.
void ResetFake() { g_fake = FakeState{}; }

// On load, resolves the imports, registers the interface and then adds any extra properties. A
// failed import or registration returns 0 with the error in *result.
uint32_t FakeEntry(hOBJECT root, uint32_t reason, tERROR* result) {
  if (reason == DV_REASON_UNLOAD) {
    ++g_fake.unloads;
    g_fake.root = nullptr;
    return 1;
  }
  if (reason != DV_REASON_LOAD) return 1;
  ++g_fake.loads;
  g_fake.root = root;
  // The table itself is local, but its slots point into g_fake, so the resolved functions outlive
  // this call. The zero row ends the table, as no count is passed.
  const DvImportEntry imports[] = {
      {reinterpret_cast<void*>(&g_fake.now), DV_IMPORT_NOW_KIND, DV_IMPORT_NOW_ID},
      {reinterpret_cast<void*>(&g_fake.interval), DV_IMPORT_DTINTERVAL_KIND,
       g_fake.unknownImport ? 0x12345678u : DV_IMPORT_DTINTERVAL_ID},
      {nullptr, 0, 0},
  };
  *result = root->sys->ResolveImports(root, 0, imports, kFakePid);
  if (*result < 0) return 0;
  *result =
      root->sys->RegisterInterface(root, kFakeIid, kFakePid, 0, 1, 70, kInternals, 12, kMethods,
                                   kFakeMethodCount, kProps, kFakePropCount, sizeof(FakeData), 0);
  // The second result replaces the first, so a refused duplicate fails the load.
  if (*result >= 0 && g_fake.registerTwice)
    *result =
        root->sys->RegisterInterface(root, kFakeIid, kFakePid, 0, 1, 70, kInternals, 12, kMethods,
                                     kFakeMethodCount, kProps, kFakePropCount, sizeof(FakeData), 0);
  if (*result < 0) return 0;
  // The outcome goes to addResult and not to *result, so refused properties do not fail the load.
  if (!g_fake.extraProps.empty())
    g_fake.addResult = root->sys->AddProperties(root, kFakeIid, g_fake.extraProps.data(),
                                                static_cast<uint32_t>(g_fake.extraProps.size()));
  return g_fake.entryReturn;
}

// Takes the digest from the system's md5sum command, whose output starts with 32 hex digits. If
// the command cannot be started, the EXPECT fails the test and 16 zero bytes are returned.
std::vector<uint8_t> Md5Sum(const std::vector<uint8_t>& bytes) {
  testsupport::ScratchDir dir;
  const std::string file = dir.file("record.bin");
  testsupport::WriteFileBytes(file, std::string(bytes.begin(), bytes.end()));
  const std::string cmd = "md5sum '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char hex[33] = {};
  if (p) {
    EXPECT_EQ(std::fread(hex, 1, 32, p), 32u);
    pclose(p);
  }
  std::vector<uint8_t> out;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The fixed part is 100 bytes: a 16-byte tag, whose closing NUL the loop copies too, then 6, 10
// and 5 words of 4 bytes. The comment with its NUL and the 16-byte digest follow.
std::vector<uint8_t> BuildMetadata(const std::string& comment, uint32_t pluginId, uint32_t iid) {
  std::vector<uint8_t> b;
  b.reserve(100 + comment.size() + 1 + 16);
  const char tag[] = "Dovral\0metadata";
  for (char c : tag) b.push_back(static_cast<uint8_t>(c));
  for (uint32_t w : {20u, 1u, 0u, 0u, pluginId, 0xFFFFFFF4u}) Put32(b, w);
  for (uint32_t w : {36u, 2u, pluginId, 0u, 1u, 70u, 0u, 0u, iid, 0xFFFFFFF4u}) Put32(b, w);
  for (uint32_t w : {0x21A00082u, 4u, 1u, 0x20900083u, static_cast<uint32_t>(comment.size() + 1)})
    Put32(b, w);
  for (char c : comment) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  // The digest covers all bytes before it, so it must come last. Md5Sum runs once, before the loop
  // appends anything to b.
  for (uint8_t x : Md5Sum(b)) b.push_back(x);
  return b;
}

// The trace sink and levels are set before the load, so the load's own traces reach the log. The
// metadata is static, so md5sum runs once per process and not for each host.
FakeHost::FakeHost() {
  host = dv_host_create();
  dv_host_set_trace_sink(host, testsupport::TraceLog::Sink, &log);
  dv_host_set_default_trace_levels(host, 1, 0xFFFF);
  static const std::vector<uint8_t> meta = BuildMetadata();
  const tERROR e = dv_host_load_entry(host, FakeEntry, meta.data(), meta.size());
  EXPECT_EQ(e, 0) << dv_host_last_error(host);
}

// Returns null if creation fails; if only the second step fails, the test is marked failed but the
// object is still returned.
hOBJECT FakeHost::Create() {
  hOBJECT obj = nullptr;
  EXPECT_EQ(dv_object_create(host, kFakeIid, &obj), 0);
  if (obj) {
    EXPECT_EQ(dv_object_init_done(obj), 0) << dv_host_last_error(host);
  }
  return obj;
}

// Drops the message unless its level lies within the object's range, both ends included, and a
// tracer is set.
void TraceVia(hOBJECT obj, uint32_t level, const char* fmt, ...) {
  const DvTraceSettings& ts = obj->trace;
  if (level < ts.wMinLevel || level > ts.wMaxLevel || !ts.tracer) return;
  va_list ap;
  va_start(ap, fmt);
  ts.tracer->TraceOutput(ts.tracer, obj, level, fmt, ap);
  va_end(ap);
}

}  // namespace hosttest
