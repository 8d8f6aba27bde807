// The client count a saved file records: the holders alive at the save, not
// the holders that died without detaching.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "module/fixture.h"
#include "module/persistence_image.h"

namespace {

using modtest::Db;
using testsupport::Gate;

TEST(SavedClients, CountsTheLiveHoldersOnly) {
  modtest::ModuleHost host;
  modtest::ScratchName name;
  Db db = host.Object(name.path);
  ASSERT_EQ(db.InitNew(16, 0x4000), 0);
  ASSERT_EQ(db.PutPattern(1), 0);

  // One holder stays alive until the save is done; two die attached after
  // it joined.
  Gate attached, saved;
  int live = testsupport::Spawn([&] {
    Db other = host.Object(name.path);
    if (other.InitNew(16, 0) != 0) return 1;
    attached.Open();
    return saved.WaitOpen() ? 0 : 2;
  });
  ASSERT_TRUE(attached.WaitOpen());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(testsupport::RunChild([&] {
                Db other = host.Object(name.path);
                if (other.InitNew(16, 0) != 0) return 1;
                _exit(0);
              }),
              0);
  }

  const std::string file = name.path + ".saved";
  ASSERT_GE(db.Save(file), 0);
  saved.Open();
  EXPECT_EQ(testsupport::Wait(live), 0);
  const image::Bytes bytes = testsupport::ReadFileBytes(file);
  ASSERT_GE(bytes.size(), 80u);
  EXPECT_EQ(image::Get32(bytes, 0x48), 2u);  // this object and the live child

  ASSERT_GE(db.Save(file), 0);
  EXPECT_EQ(image::Get32(testsupport::ReadFileBytes(file), 0x48), 1u);
}

}  // namespace
