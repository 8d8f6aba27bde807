// The C++ client's handle across a close the module refuses: a cluster-full
// receiver cannot close the object whose update is running, and the client
// still holds the object afterwards.
#include <tavo/client.hpp>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(ClientClose, ARefusedCloseKeepsTheHandle) {
  tavo::Host host;
  ASSERT_TRUE(host.LoadModule(TAVO_MODULE_PATH));
  tavo::Database db;
  ASSERT_TRUE(db.Create(host));
  ASSERT_TRUE(db.SetMaxSize(0x1000));
  ASSERT_TRUE(db.InitDone());
  // One cluster of four records, at its limit.
  ASSERT_TRUE(db.InitNew({.dataSize = 1007, .initialSize = 0, .databaseId = 7}));
  std::array<uint8_t, 1007> payload{};
  for (uint64_t k = 1; k <= 4; ++k) ASSERT_TRUE(db.Put(k << 40, payload));

  std::vector<tERROR> closes;
  hOBJECT during = nullptr;
  tavo::Subscription sub(host.get(), [&](hOBJECT, std::span<const uint8_t>) {
    closes.push_back(db.Close().code());
    during = db.get();
  });
  EXPECT_TRUE(db.Put(1, payload));
  ASSERT_EQ(closes, std::vector<tERROR>{errFAILURE});
  EXPECT_NE(during, nullptr);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db.Get(1, payload));
  EXPECT_TRUE(db.Close());
  EXPECT_FALSE(db);
}

}  // namespace
