// The real module under a host whose system table is of the first edition
// (it ends after SendObjectMessage): the entry registers the interface
// with its six properties and calls nothing the host does not have. The
// host here is the smallest one that can run an entry: a root object and
// the two root methods.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

#include <algorithm>
#include <vector>

namespace {

struct Seen {
  std::vector<uint32_t> props;  // ids of the registered table
  int added = 0;                // AddProperties calls
};
Seen g_seen;

tERROR StubNow(int64_t* out) {
  *out = 0;
  return 0;
}
tERROR StubInterval(const int64_t*, const int64_t*, int64_t* out, int64_t) {
  *out = 0;
  return 0;
}

tERROR Resolve(hOBJECT, uint32_t, const DvImportEntry* table, uint32_t) {
  for (const DvImportEntry* e = table; e->pSlot; ++e) {
    *static_cast<void**>(e->pSlot) = e->dwKind == DV_IMPORT_NOW_KIND
                                         ? reinterpret_cast<void*>(&StubNow)
                                         : reinterpret_cast<void*>(&StubInterval);
  }
  return 0;
}

tERROR Register(hOBJECT, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const DvInternalHandler*,
                uint32_t, const DvFn*, uint32_t, const DvPropertyEntry* props, uint32_t propCount,
                uint32_t, uint32_t) {
  for (uint32_t i = 0; i < propCount; ++i) g_seen.props.push_back(props[i].dwPropId);
  return 0;
}

tERROR Add(hOBJECT, uint32_t, const DvPropertyEntry*, uint32_t) {
  ++g_seen.added;
  return 0;
}

class PlainHost : public ::testing::TestWithParam<bool> {};

TEST_P(PlainHost, LoadsTheModuleWithWhatItsTableHolds) {
  const bool plain = GetParam();
  g_seen = {};
  DvSystemMethods sys{};
  sys.dwSize = plain ? DV_SYSTEM_METHODS_PLAIN_SIZE : sizeof sys;
  sys.ResolveImports = Resolve;
  sys.RegisterInterface = Register;
  // Beyond a plain host's table: whatever stands there must not be called.
  sys.AddProperties = Add;
  DvObject root{};
  root.sys = &sys;

  void* module = dlopen(TAVO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<DvPluginEntryFn>(dlsym(module, "PluginEntry"));
  ASSERT_NE(entry, nullptr);
  tERROR result = -1;
  EXPECT_EQ(entry(&root, DV_REASON_LOAD, &result), 1u);
  EXPECT_GE(result, 0);
  std::sort(g_seen.props.begin(), g_seen.props.end());
  EXPECT_EQ(g_seen.props, (std::vector<uint32_t>{PROP_INTERFACE_COMMENT, PROP_INTERFACE_VERSION,
                                                 PROP_FLAGS, PROP_MAX_AGE_DAYS, PROP_MAX_SIZE,
                                                 PROP_FILE_NAME}));
  EXPECT_EQ(g_seen.added, plain ? 0 : 1);
  EXPECT_EQ(entry(&root, DV_REASON_UNLOAD, &result), 1u);
  dlclose(module);
}

INSTANTIATE_TEST_SUITE_P(Editions, PlainHost, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Plain" : "Current"; });

}  // namespace
