// The four field-backed properties through the host: sizes reported,
// small buffers, the file name's length rules, and the defaults.
#include <string>

#include "module/fixture.h"

namespace {

constexpr uint32_t kWordProps[] = {PROP_FLAGS, PROP_MAX_AGE_DAYS, PROP_MAX_SIZE};

class Properties : public testing::Test {
 protected:
  tERROR Get(uint32_t prop, void* buf, uint32_t bufSize, uint32_t* size) {
    *size = 0xDEADBEEF;
    return dv_property_get(db.obj, prop, buf, bufSize, size);
  }
  tERROR Set(uint32_t prop, const void* buf, uint32_t bufSize, uint32_t* size) {
    *size = 0xDEADBEEF;
    return dv_property_set(db.obj, prop, buf, bufSize, size);
  }
  std::string Name() const { return db.data()->szFileName; }

  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
};

TEST_F(Properties, DefaultsAfterConstruction) {
  EXPECT_EQ(db.GetU32(PROP_FLAGS), 0u);
  EXPECT_EQ(db.GetU32(PROP_MAX_AGE_DAYS), 180u);
  EXPECT_EQ(db.GetU32(PROP_MAX_SIZE), 0x100000u);
  uint32_t size = 0;
  char name[4] = {'x', 'x', 'x', 'x'};
  // An empty name reads as a lone NUL of size 1.
  EXPECT_EQ(Get(PROP_FILE_NAME, name, sizeof name, &size), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(name[0], '\0');
  EXPECT_EQ(name[1], 'x');
}

TEST_F(Properties, WordPropertiesReportFourAndRefuseShortBuffers) {
  for (uint32_t prop : kWordProps) {
    SCOPED_TRACE(prop);
    const uint32_t before = db.GetU32(prop);
    uint32_t size = 0;
    uint32_t v = 0x12345678;
    // Null buffer: size only, nothing changes.
    EXPECT_EQ(Get(prop, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Set(prop, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(db.GetU32(prop), before);
    // Three bytes are too few, both ways; the field stays.
    EXPECT_EQ(Get(prop, &v, 3, &size), errBUFFER_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(Set(prop, &v, 3, &size), errBUFFER_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(db.GetU32(prop), before);
    // Any value is taken as it is, 0 included; a larger buffer is fine.
    for (uint32_t value : {0u, 0xFFFFFFFFu, 7u}) {
      uint32_t wide[2] = {value, 0xAAAAAAAA};
      EXPECT_EQ(Set(prop, wide, 8, &size), 0);
      EXPECT_EQ(size, 4u);
      uint32_t out[2] = {1, 0x55555555};
      EXPECT_EQ(Get(prop, out, 8, &size), 0);
      EXPECT_EQ(size, 4u);
      EXPECT_EQ(out[0], value);
      EXPECT_EQ(out[1], 0x55555555u);
    }
  }
  // Each property is its own field.
  db.SetU32(PROP_FLAGS, 1);
  db.SetU32(PROP_MAX_AGE_DAYS, 2);
  db.SetU32(PROP_MAX_SIZE, 3);
  EXPECT_EQ(db.data()->dwFlags, 1u);
  EXPECT_EQ(db.data()->dwMaxAgeDays, 2u);
  EXPECT_EQ(db.data()->dwMaxSize, 3u);
}

TEST_F(Properties, MaxAgeZeroIsStored) {
  ASSERT_EQ(db.SetU32(PROP_MAX_AGE_DAYS, 0), 0);
  EXPECT_EQ(db.GetU32(PROP_MAX_AGE_DAYS), 0u);
  EXPECT_EQ(db.data()->dwMaxAgeDays, 0u);
}

TEST_F(Properties, FileNameReadNeedsItsLengthPlusOne) {
  ASSERT_EQ(db.SetName("/some/db.tavo"), 0);  // 13 characters
  uint32_t size = 0;
  EXPECT_EQ(Get(PROP_FILE_NAME, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 14u);
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Get(PROP_FILE_NAME, buf, 13, &size), errBUFFER_SMALL);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(Get(PROP_FILE_NAME, buf, 14, &size), 0);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(std::string(buf, 14), std::string("/some/db.tavo\0", 14));
  EXPECT_EQ(buf[14], 'x');
}

TEST_F(Properties, FileNameWriteBufferSizeRule) {
  ASSERT_EQ(db.SetName("old"), 0);
  uint32_t size = 0;
  // Null buffer asks for the room: 520.
  EXPECT_EQ(Set(PROP_FILE_NAME, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(Name(), "old");

  std::string buf(600, '\0');
  buf.replace(0, 5, "short");
  EXPECT_EQ(Set(PROP_FILE_NAME, buf.data(), 522, &size), errBUFFER_SMALL);
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(Name(), "old");
  EXPECT_EQ(Set(PROP_FILE_NAME, buf.data(), 521, &size), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(Name(), "short");

  // An empty name empties the field.
  EXPECT_EQ(Set(PROP_FILE_NAME, "", 1, &size), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(Name(), "");
}

TEST_F(Properties, FileNameOf519IsStoredAnd520Refused) {
  const std::string n519(519, 'a'), n520(520, 'b');
  uint32_t size = 0;
  EXPECT_EQ(Set(PROP_FILE_NAME, n519.c_str(), 520, &size), 0);
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(Name(), n519);
  char back[520];
  EXPECT_EQ(Get(PROP_FILE_NAME, back, sizeof back, &size), 0);
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(std::string(back), n519);

  EXPECT_EQ(Set(PROP_FILE_NAME, n520.c_str(), 521, &size), errBUFFER_SMALL);
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(Name(), n519);
  // Without a NUL inside the buffer the text is the whole buffer: too long.
  EXPECT_EQ(Set(PROP_FILE_NAME, n520.data(), 520, &size), errBUFFER_SMALL);
  EXPECT_EQ(Name(), n519);
}

}  // namespace
