// Records without a payload: a caller with nothing to store passes no
// buffer, and every record method takes that (no copy of zero bytes from
// or to a null pointer, which is undefined), through a save and a load.
#include <gtest/gtest.h>

#include "module/fixture.h"

namespace {

TEST(EmptyPayload, NullDataPointersServeEveryRecordMethodAndAFile) {
  modtest::ModuleHost host;
  modtest::ScratchName name;
  modtest::Db db = host.Object();
  ASSERT_EQ(db.InitNew(0, 0x4000), 0);
  const uint64_t ids[] = {1, 0x8000000000000000ull, 0x4000000000000123ull, ~0ull};
  for (uint64_t id : ids) ASSERT_GE(db.Put(id, nullptr), 0) << std::hex << id;
  for (uint64_t id : ids) {
    EXPECT_EQ(db.Get(id, nullptr), 0) << std::hex << id;
    EXPECT_GE(db.Put(id, nullptr), 0) << std::hex << id;  // an overwrite
  }
  ASSERT_EQ(db.Save(name.path), 0) << host.log.Dump();
  modtest::Db loaded = host.Object();
  ASSERT_EQ(loaded.Load(name.path), 0) << host.log.Dump();
  uint64_t id = 0;
  for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(loaded.Enum(n, &id, nullptr), 0) << n;
  EXPECT_EQ(loaded.Del(ids[2]), 0);
  EXPECT_EQ(loaded.Get(ids[2], nullptr), errNOT_FOUND);
}

}  // namespace
