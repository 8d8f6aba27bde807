// Module loading: the metadata check (a refused record never reaches the
// entry), the entry's load and unload calls, the real module from the
// build tree, and import resolution.
#include <dlfcn.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <string>

#include "fake_module.h"

namespace hosttest {
namespace {

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    host = dv_host_create();
  }
  void TearDown() override { dv_host_destroy(host); }
  tERROR LoadRecord(const std::vector<uint8_t>& meta) {
    return dv_host_load_entry(host, FakeEntry, meta.data(), meta.size());
  }
  bool Registered() { return dv_host_interface_info(host, kFakeIid, nullptr, nullptr, nullptr); }
  DvHost* host = nullptr;
};

void Set32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(Load, GoodRecordRunsEntryAndUnloadRunsAtDestroy) {
  const std::vector<uint8_t> meta = BuildMetadata();
  ASSERT_EQ(meta.size(), 121u);
  ASSERT_EQ(LoadRecord(meta), 0) << dv_host_last_error(host);
  EXPECT_STREQ(dv_host_last_error(host), "");
  EXPECT_EQ(Fake().loads, 1);
  EXPECT_EQ(Fake().root, dv_host_root(host));
  uint32_t methods = 0, props = 0, size = 0;
  ASSERT_TRUE(dv_host_interface_info(host, kFakeIid, &methods, &props, &size));
  EXPECT_EQ(methods, kFakeMethodCount);
  EXPECT_EQ(props, kFakePropCount);
  EXPECT_EQ(size, sizeof(FakeData));
  EXPECT_FALSE(dv_host_interface_info(host, kFakeIid + 1, &methods, &props, &size));

  dv_host_destroy(host);
  host = nullptr;
  EXPECT_EQ(Fake().unloads, 1);
  EXPECT_EQ(Fake().root, nullptr);
}

TEST_F(Load, DigestPlaceFollowsTheCommentSize) {
  const std::vector<uint8_t> meta = BuildMetadata("A longer interface comment");
  EXPECT_EQ(meta.size(), 100u + 27u + 16u);
  EXPECT_EQ(LoadRecord(meta), 0) << dv_host_last_error(host);
}

TEST_F(Load, TamperedOrMissingRecordIsRefusedBeforeTheEntry) {
  const std::vector<uint8_t> good = BuildMetadata();
  struct Tamper {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* reason;  // part of the error text
  };
  const Tamper cases[] = {
      {"first tag", [](auto& b) { b[0] = 'd'; }, "tag"},
      {"second tag", [](auto& b) { b[9] = 'T'; }, "tag"},
      {"tag without NUL", [](auto& b) { b[6] = ' '; }, "tag"},
      {"plug-in record length", [](auto& b) { Set32(b, 16, 24); }, "PluginRecord length"},
      {"plug-in record kind", [](auto& b) { Set32(b, 20, 2); }, "PluginRecord kind"},
      {"interface record length", [](auto& b) { Set32(b, 40, 32); }, "InterfaceRecord length"},
      {"interface record kind", [](auto& b) { Set32(b, 44, 1); }, "InterfaceRecord kind"},
      {"plug-in ids differ", [](auto& b) { Set32(b, 48, kFakePid + 1); }, "plug-in id"},
      {"property list", [](auto& b) { Set32(b, 80, 0x21A00083); }, "property id"},
      {"comment size past the end", [](auto& b) { Set32(b, 96, 200); }, "comment size"},
      {"comment byte", [](auto& b) { b[101] = 'X'; }, "digest"},
      {"digest byte", [](auto& b) { b[110] ^= 1; }, "digest"},
      {"last digest byte", [](auto& b) { b[120] ^= 0x80; }, "digest"},
      {"cut short", [](auto& b) { b.resize(120); }, "comment size"},
      {"only the tag", [](auto& b) { b.resize(16); }, "too short"},
  };
  for (const Tamper& t : cases) {
    std::vector<uint8_t> meta = good;
    t.change(meta);
    EXPECT_EQ(LoadRecord(meta), errDV_MODULE_BAD) << t.what;
    EXPECT_NE(std::string(dv_host_last_error(host)).find(t.reason), std::string::npos)
        << t.what << ": " << dv_host_last_error(host);
  }
  EXPECT_EQ(dv_host_load_entry(host, FakeEntry, nullptr, 121), errDV_MODULE_BAD);
  EXPECT_NE(std::string(dv_host_last_error(host)).find("no PluginMetadata"), std::string::npos);
  EXPECT_EQ(Fake().loads, 0);
  EXPECT_FALSE(Registered());
  // The host still loads a good record afterwards.
  EXPECT_EQ(LoadRecord(good), 0);
}

TEST_F(Load, FailingEntryIsUnloadedAndItsInterfaceDropped) {
  const std::vector<uint8_t> meta = BuildMetadata();
  Fake().entryReturn = 0;  // registered, then reports failure
  EXPECT_EQ(LoadRecord(meta), errDV_MODULE_BAD);
  EXPECT_NE(std::string(dv_host_last_error(host)).find("PluginEntry failed"), std::string::npos);
  EXPECT_EQ(Fake().unloads, 1);
  EXPECT_FALSE(Registered());

  ResetFake();
  Fake().unknownImport = true;
  EXPECT_EQ(LoadRecord(meta), errDV_IMPORT_UNKNOWN);
  EXPECT_NE(std::string(dv_host_last_error(host)).find("errDV_IMPORT_UNKNOWN"), std::string::npos);
  EXPECT_FALSE(Registered());

  ResetFake();
  Fake().registerTwice = true;
  EXPECT_EQ(LoadRecord(meta), errDV_ALREADY_EXISTS);
  EXPECT_FALSE(Registered());
}

TEST_F(Load, RealModuleRegistersTheRecordDatabase) {
  ASSERT_EQ(dv_host_load_module(host, TAVO_MODULE_PATH), 0) << dv_host_last_error(host);
  uint32_t methods = 0, props = 0, size = 0;
  ASSERT_TRUE(dv_host_interface_info(host, IID_TAVO, &methods, &props, &size));
  EXPECT_EQ(methods, 9u);
  EXPECT_EQ(props, 6u);
  EXPECT_GT(size, 0u);

  // The two constants come from the property table.
  hOBJECT obj = nullptr;
  ASSERT_EQ(dv_object_create(host, IID_TAVO, &obj), 0);
  uint32_t version = 0, got = 0;
  EXPECT_EQ(dv_property_get(obj, PROP_INTERFACE_VERSION, &version, 4, &got), 0);
  EXPECT_EQ(version, 1u);
  char comment[8] = {};
  EXPECT_EQ(dv_property_get(obj, PROP_INTERFACE_COMMENT, comment, sizeof comment, &got), 0);
  EXPECT_EQ(got, 5u);
  EXPECT_STREQ(comment, "Tavo");
  EXPECT_EQ(dv_object_close(obj), 0);
}

TEST_F(Load, ModuleFilesThatAreMissingOrCarryNoRecord) {
  EXPECT_EQ(dv_host_load_module(host, "/nonexistent/libnothing.so"), errDV_NOT_FOUND);
  EXPECT_NE(std::string(dv_host_last_error(host)).find("no such module"), std::string::npos);
  // A bare name is looked up in the module directory only.
  EXPECT_EQ(dv_host_load_module(host, "no-such-module"), errDV_NOT_FOUND);
  EXPECT_EQ(dv_host_load_module(host, ".."), errDV_NOT_FOUND);

  // The host library itself is a shared object without a metadata record.
  Dl_info info{};
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&dv_host_create), &info));
  EXPECT_EQ(dv_host_load_module(host, info.dli_fname), errDV_MODULE_BAD);
  EXPECT_NE(std::string(dv_host_last_error(host)).find("PluginEntry"), std::string::npos);

  testsupport::ScratchDir dir;
  const std::string junk = dir.file("libjunk.so");
  testsupport::WriteFileBytes(junk, "not an ELF file");
  EXPECT_EQ(dv_host_load_module(host, junk.c_str()), errDV_MODULE_BAD);
  EXPECT_NE(std::string(dv_host_last_error(host)).find(junk), std::string::npos);
}

TEST_F(Load, ImportsResolveByKindAndIdAndStopAtAnUnknownOne) {
  hOBJECT root = dv_host_root(host);
  DvNowFn now = nullptr;
  DvDTIntervalGetFn interval = nullptr;
  const DvImportEntry both[] = {
      {&interval, DV_IMPORT_DTINTERVAL_KIND, DV_IMPORT_DTINTERVAL_ID},
      {&now, DV_IMPORT_NOW_KIND, DV_IMPORT_NOW_ID},
      {nullptr, 0, 0},
  };
  ASSERT_EQ(root->sys->ResolveImports(root, 0, both, kFakePid), 0);
  ASSERT_NE(now, nullptr);
  ASSERT_NE(interval, nullptr);
  int64_t t = 0;
  ASSERT_EQ(now(&t), 0);
  EXPECT_NEAR(static_cast<double>(t) / 1e9, static_cast<double>(time(nullptr)), 5.0);

  // Kind and id must both match; the walk stops at the unknown entry.
  DvNowFn late = nullptr;
  DvNowFn wrongKind = nullptr;
  const DvImportEntry bad[] = {
      {&wrongKind, DV_IMPORT_DTINTERVAL_KIND, DV_IMPORT_NOW_ID},
      {&late, DV_IMPORT_NOW_KIND, DV_IMPORT_NOW_ID},
      {nullptr, 0, 0},
  };
  EXPECT_EQ(root->sys->ResolveImports(root, 0, bad, kFakePid), errDV_IMPORT_UNKNOWN);
  EXPECT_EQ(wrongKind, nullptr);
  EXPECT_EQ(late, nullptr);
}

}  // namespace
}  // namespace hosttest
