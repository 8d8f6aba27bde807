// What the host keeps for the module beside an object's interface: the last
// error of each object, and properties added beside the registered table.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_module.h"

namespace hosttest {
namespace {

class HostExtras : public ::testing::Test {
 protected:
  void SetUp() override { ResetFake(); }
};

TEST_F(HostExtras, LastErrorIsPerObjectAndStaysUntilTheNextFailure) {
  FakeHost h;
  hOBJECT a = h.Create();
  hOBJECT b = h.Create();
  EXPECT_EQ(dv_object_last_result(a), 0);
  EXPECT_STREQ(dv_object_last_error(a), "");

  ASSERT_EQ(a->sys->SetLastError(a, errDV_NOT_FOUND, "cannot load /x/y: No such file"), 0);
  EXPECT_EQ(dv_object_last_result(a), errDV_NOT_FOUND);
  EXPECT_STREQ(dv_object_last_error(a), "cannot load /x/y: No such file");
  EXPECT_EQ(dv_object_last_result(b), 0);
  EXPECT_STREQ(dv_object_last_error(b), "");

  // The text's storage is the object's: a pointer taken earlier reads the
  // newer text, never freed memory.
  const char* text = dv_object_last_error(a);
  ASSERT_EQ(a->sys->SetLastError(a, errDV_FAILURE, nullptr), 0);
  EXPECT_EQ(dv_object_last_result(a), errDV_FAILURE);
  EXPECT_STREQ(text, "");

  const std::string longText(3 * DV_LAST_ERROR_CHARS, 'm');
  ASSERT_EQ(a->sys->SetLastError(a, errDV_FAILURE, longText.c_str()), 0);
  EXPECT_EQ(std::string(dv_object_last_error(a)), longText.substr(0, DV_LAST_ERROR_CHARS - 1));

  EXPECT_EQ(dv_object_last_result(nullptr), 0);
  EXPECT_STREQ(dv_object_last_error(nullptr), "");
  EXPECT_EQ(a->sys->SetLastError(nullptr, errDV_FAILURE, "x"), errDV_BAD_PARAMETER);
}

tERROR GetExtra(hOBJECT, uint32_t* size, uint32_t, void* buf, uint32_t bufSize) {
  *size = 4;
  if (!buf) return 0;
  if (bufSize < 4) return errDV_BUFFER_SMALL;
  const uint32_t v = 0xA5A5A5A5u;
  std::memcpy(buf, &v, 4);
  return 0;
}

TEST_F(HostExtras, AddedPropertiesAreServedBesideTheRegisteredTable) {
  Fake().extraProps = {{0x30400077u, 0, 0, 0, GetExtra, nullptr},
                       {0x21A00088u, 0x0B0A0908u, 4, 4, nullptr, nullptr}};
  FakeHost h;
  ASSERT_EQ(Fake().addResult, 0);
  uint32_t methods = 0, props = 0;
  ASSERT_EQ(dv_host_interface_info(h.host, kFakeIid, &methods, &props, nullptr), 1);
  EXPECT_EQ(props, kFakePropCount);  // the registered table's count

  hOBJECT obj = h.Create();
  uint32_t v = 0, size = 0;
  ASSERT_EQ(dv_property_get(obj, 0x30400077u, &v, 4, &size), 0);
  EXPECT_EQ(v, 0xA5A5A5A5u);
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(dv_property_get(obj, 0x21A00088u, &v, 4, &size), 0);
  EXPECT_EQ(v, 0x0B0A0908u);
  // Read-only as a table entry without a write handler is.
  EXPECT_EQ(dv_property_set(obj, 0x30400077u, &v, 4, &size), errDV_BAD_PARAMETER);
  // The table's own properties are served as before.
  ASSERT_EQ(dv_property_get(obj, kPropConstValue, &v, 4, &size), 0);
  EXPECT_EQ(v, 0x01020304u);

  // Only the registering module adds, and only while its entry runs.
  const DvPropertyEntry late{0x30400099u, 1, 4, 4, nullptr, nullptr};
  hOBJECT root = dv_host_root(h.host);
  EXPECT_EQ(root->sys->AddProperties(root, kFakeIid, &late, 1), errDV_BAD_PARAMETER);
  EXPECT_EQ(root->sys->AddProperties(root, kFakeIid + 5, &late, 1), errDV_INTERFACE_UNKNOWN);
  EXPECT_EQ(dv_property_get(obj, 0x30400099u, &v, 4, &size), errDV_PROPERTY_UNKNOWN);
}

TEST_F(HostExtras, AnIdAlreadyServedIsRefused) {
  for (uint32_t id : {kPropValue, 0x30400077u}) {
    ResetFake();
    Fake().extraProps = {{0x30400077u, 1, 4, 4, nullptr, nullptr}};
    if (id == kPropValue)
      Fake().extraProps[0].dwPropId = kPropValue;
    else
      Fake().extraProps.push_back(Fake().extraProps[0]);  // twice in one call
    FakeHost h;
    EXPECT_EQ(Fake().addResult, errDV_ALREADY_EXISTS) << std::hex << id;
  }
}

TEST_F(HostExtras, ALockThatCannotBeMadeIsTheObjectsLastError) {
  FakeHost h;
  hOBJECT obj = nullptr;
  ASSERT_EQ(dv_object_create(h.host, kFakeIid, &obj), 0);
  tERROR e;
  {
    testsupport::ScopedEnv scope("DOVRAL_SYNC_SCOPE", "a/b");  // no such lock name
    e = dv_object_init_done(obj);
  }
  EXPECT_EQ(e, errDV_BAD_PARAMETER);
  EXPECT_EQ(dv_object_last_result(obj), errDV_BAD_PARAMETER);
  EXPECT_STREQ(dv_object_last_error(obj),
               "cannot make the object's lock: sync object: DOVRAL_SYNC_SCOPE may not contain '/'");
  EXPECT_STREQ(dv_host_last_error(h.host), "sync object: DOVRAL_SYNC_SCOPE may not contain '/'");
}

}  // namespace
}  // namespace hosttest
