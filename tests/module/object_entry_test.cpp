// The module's face towards the host: the metadata record byte for byte,
// the registration of the interface, and the two constant properties.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"

namespace {

using image::Bytes;
using image::Get32;

// Copies the record with its length given, so the zero bytes inside it survive where a plain C
// string would end at the first. Both metadata tests start from such a copy, and the tampering one
// can change its bytes while PluginMetadata stays as it is.
Bytes MetadataBytes() {
  return Bytes(reinterpret_cast<const char*>(PluginMetadata.bytes), sizeof PluginMetadata.bytes);
}

TEST(ModuleMetadata, IsTheRecordOfTheTableByteForByte) {
  const Bytes m = MetadataBytes();
  // 105 bytes of content and the 16 of the digest over them make 121.
  ASSERT_EQ(m.size(), 121u);
  // The lengths count the closing zero, 6 + 1 and 8 + 1, so the two strings fill bytes 0 to 15 and
  // the words start at 16.
  EXPECT_EQ(m.substr(0, 7), Bytes("Dovral\0", 7));
  EXPECT_EQ(m.substr(7, 9), Bytes("metadata\0", 9));
  struct Word {
    size_t offset;
    uint32_t value;
  };
  // 21 words of four bytes with no gap: 16 + 21 * 4 = 100, where the closing string starts.
  const Word words[] = {
      {16, 20},          {20, 1},          {24, 0}, {28, 0},     {32, 58006},
      {36, 0xFFFFFFF4u}, {40, 36},         {44, 2}, {48, 58006}, {52, 0},
      {56, 1},           {60, 70},         {64, 0}, {68, 0},     {72, 58001},
      {76, 0xFFFFFFF4u}, {80, 0x21A00082}, {84, 4}, {88, 1},     {92, 0x20900083},
      {96, 5},
  };
  for (const Word& w : words) EXPECT_EQ(Get32(m, w.offset), w.value) << "offset " << w.offset;
  EXPECT_EQ(m.substr(100, 5), Bytes("Tavo\0", 5));
  // The digest, checked with the system's md5sum rather than the module's MD5.
  EXPECT_EQ(image::ToHex(m.substr(105, 16)), image::ToHex(image::Md5sum(m.substr(0, 105))));
}

TEST(ModuleMetadata, HostRefusesATamperedCopy) {
  Bytes m = MetadataBytes();
  // Offset 60 holds the word 70 and lies within the 105 bytes the digest covers, so the kept
  // digest no longer fits.
  m[60] = 71;  // one word changed, digest kept
  testsupport::TraceLog log;
  DvHost* host = dv_host_create();
  dv_host_set_trace_sink(host, testsupport::TraceLog::Sink, &log);
  EXPECT_LT(dv_host_load_entry(host, PluginEntry, m.data(), m.size()), 0);
  // A refused load registers nothing: the lookup answers 0, where a loaded module gives 1.
  EXPECT_EQ(dv_host_interface_info(host, IID_TAVO, nullptr, nullptr, nullptr), 0);
  dv_host_destroy(host);
}

TEST(ModuleRegistration, OneInterfaceWithNineMethodsAndSixProperties) {
  modtest::ModuleHost mh;
  uint32_t methods = 0, props = 0, dataSize = 0;
  ASSERT_EQ(dv_host_interface_info(mh.host, IID_TAVO, &methods, &props, &dataSize), 1);
  EXPECT_EQ(methods, 9u);
  EXPECT_EQ(props, 6u);
  EXPECT_EQ(dataSize, sizeof(tavo::DatabaseObject));
  EXPECT_EQ(dv_host_interface_info(mh.host, PID_TAVO, nullptr, nullptr, nullptr), 0);
  modtest::Db db = mh.Object();
  // Indices 0 to 8 all have a method and 9 has none, so the table ends where the count says.
  for (uint32_t n = 0; n < 9; ++n) EXPECT_NE(dv_object_method(db.obj, n), nullptr) << n;
  EXPECT_EQ(dv_object_method(db.obj, 9), nullptr);
}

TEST(ModuleRegistration, LoadsFromTheBuildTreeAsAFile) {
  testsupport::TraceLog log;
  DvHost* host = dv_host_create();
  dv_host_set_trace_sink(host, testsupport::TraceLog::Sink, &log);
  ASSERT_GE(dv_host_load_module(host, TAVO_MODULE_PATH), 0) << dv_host_last_error(host);
  uint32_t methods = 0, props = 0;
  EXPECT_EQ(dv_host_interface_info(host, IID_TAVO, &methods, &props, nullptr), 1);
  EXPECT_EQ(methods, 9u);
  EXPECT_EQ(props, 6u);
  dv_host_destroy(host);
}

TEST(ConstantProperties, VersionAndCommentComeFromTheTable) {
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  uint32_t version = 0, size = 0;
  EXPECT_EQ(dv_property_get(db.obj, PROP_INTERFACE_VERSION, &version, 4, &size), 0);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(size, 4u);

  char comment[16] = {};
  size = 0;
  // A null buffer of size 0 only asks for the size: four letters and the closing zero.
  EXPECT_EQ(dv_property_get(db.obj, PROP_INTERFACE_COMMENT, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(dv_property_get(db.obj, PROP_INTERFACE_COMMENT, comment, sizeof comment, &size), 0);
  EXPECT_EQ(std::string(comment, 5), std::string("Tavo\0", 5));
  // Constants cannot be written.
  EXPECT_LT(dv_property_set(db.obj, PROP_INTERFACE_VERSION, &version, 4, nullptr), 0);
}

}  // namespace
