// The key hash: digests as md5sum gives them, their first 8 bytes read
// little-endian.
#include <gtest/gtest.h>

#include <string>

#include "tavo/tavo_db.h"

namespace {

struct KeyCase {
  std::string text;
  uint64_t id;  // from: printf %s TEXT | md5sum, bytes 0..7 reversed
};

TEST(KeyId, FirstEightDigestBytesLittleEndian) {
  const KeyCase cases[] = {
      {"", 0x04B2008FD98C1DD4ull},
      {"abc", 0xB04FD23C98500190ull},
      {"user:alice", 0x4B2A6C64C73951A8ull},
      {std::string(100, 'a'), 0xA20F9E4AC92CA936ull},  // more than one MD5 block
  };
  for (const KeyCase& c : cases)
    EXPECT_EQ(tavo_key_id(c.text.data(), c.text.size()), c.id) << "'" << c.text << "'";
}

TEST(KeyId, LengthNotTerminatorDecides) {
  const char text[] = "abc\0def";
  EXPECT_EQ(tavo_key_id(text, 3), 0xB04FD23C98500190ull);
  EXPECT_NE(tavo_key_id(text, 7), tavo_key_id(text, 3));
  EXPECT_EQ(tavo_key_id(nullptr, 0), 0x04B2008FD98C1DD4ull);
}

}  // namespace
