// The file scrambler as Save and Load run it: the word chains, the state
// step between blocks and the block operations over a body in file order.
// (Faults and failed I/O in the middle of a scrambled save or load are the
// persistence fault tests'.)
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "format/scramble.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Le(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(b.data() + 4 * i++, &w, 4);
  return b;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// One block scrambled from 'state', which moves past it.
Bytes Scrambled(uint32_t& state, Bytes block) {
  tavo::format::ScrambleBlock(state, block.data(), static_cast<uint32_t>(block.size()));
  return block;
}

TEST(Scrambler, WorkedExample) {
  Bytes buf = Le({1, 3});
  tavo::format::ScrambleChain(0x0F, buf.data(), 8);
  EXPECT_EQ(buf, (Bytes{0x0E, 0, 0, 0, 0x10, 0, 0, 0}));
  tavo::format::UnscrambleChain(0x0F, buf.data(), 8);
  EXPECT_EQ(buf, Le({1, 3}));

  uint32_t state = 0x0F;
  EXPECT_EQ(Scrambled(state, Le({1, 3})), (Bytes{0x0E, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(state, 0x11u);

  // The block that follows, two alternatives.
  struct Next {
    uint32_t word, scrambled, stateAfter;
  };
  for (const Next& n : {Next{1, 0x10, 0x13}, Next{2, 0x13, 0x11}}) {
    SCOPED_TRACE(n.word);
    state = 0x11;
    EXPECT_EQ(Scrambled(state, Le({n.word})), Le({n.scrambled}));
    EXPECT_EQ(state, n.stateAfter);
  }
}

TEST(Scrambler, RoundTripLeavesTrailingBytesAlone) {
  std::mt19937 rng(42);
  for (uint32_t len = 0; len <= 13; ++len) {
    for (size_t offset : {0, 1, 3}) {  // words need not be aligned
      SCOPED_TRACE(testing::Message() << "len " << len << " offset " << offset);
      Bytes area = RandomBytes(rng, offset + len + 4);
      const Bytes before = area;
      uint8_t* buf = area.data() + offset;
      const uint32_t whole = len / 4 * 4;

      uint32_t writer = 0x9E3779B9u, reader = 0x9E3779B9u;
      tavo::format::ScrambleBlock(writer, buf, len);
      // Nothing outside the words changes: not what lies before the block,
      // its trailing bytes nor what follows it.
      EXPECT_TRUE(std::equal(area.begin(), area.begin() + offset, before.begin()));
      EXPECT_TRUE(
          std::equal(area.begin() + offset + whole, area.end(), before.begin() + offset + whole));
      tavo::format::UnscrambleBlock(reader, buf, len);
      EXPECT_EQ(area, before);
      EXPECT_EQ(reader, writer) << "the reader's state follows the writer's";
    }
  }
}

TEST(Scrambler, ChainRunsThroughLongerBlocks) {
  // Worked on from the example: t goes 0x0F, 0x13, 0x33, 0x5F, 0xEF.
  Bytes buf = Le({1, 3, 5, 7, 9});
  tavo::format::ScrambleChain(0x0F, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_EQ(buf, Le({0x0E, 0x10, 0x36, 0x58, 0xE6}));
  tavo::format::UnscrambleChain(0x0F, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_EQ(buf, Le({1, 3, 5, 7, 9}));
}

TEST(Scrambler, BlocksShorterThanAWordPassUnchangedAndKeepTheState) {
  for (uint32_t len = 0; len < 4; ++len) {
    SCOPED_TRACE(len);
    uint32_t state = 0x0F;
    Bytes buf = {1, 0, 0};  // a partial word 1 would move the state to 0x11
    tavo::format::ScrambleBlock(state, buf.data(), len);
    EXPECT_EQ(buf, (Bytes{1, 0, 0}));
    EXPECT_EQ(state, 0x0Fu);
  }
}

TEST(Scrambler, StateZeroScramblesNothing) {
  std::mt19937 rng(7);
  uint32_t state = 0;
  for (int block = 0; block < 20; ++block) {
    const Bytes plain = RandomBytes(rng, 4 + rng() % 40);
    EXPECT_EQ(Scrambled(state, plain), plain) << "block " << block;
    EXPECT_EQ(state, 0u);
  }
}

TEST(Scrambler, SameRecordScramblesByState) {
  const Bytes record = Le({0x11111111, 0x22222222, 0x33333333});
  uint32_t state = 0x12345678;
  const Bytes first = Scrambled(state, record);
  uint32_t again = 0x12345678;
  EXPECT_EQ(Scrambled(again, record), first) << "same state, same bytes";
  ASSERT_NE(state, 0x12345678u);
  EXPECT_NE(Scrambled(state, record), first) << "another state, other bytes";
}

// A body scrambled block by block in file order (count words, records of
// a length that is no whole number of words, a record repeated, an empty
// cluster) reads back block by block with the reader's states following
// the writer's, and the repeated record differs on disk.
TEST(Scrambler, BodyRoundTripReproducesEveryState) {
  constexpr uint32_t kRecord = 14;
  std::mt19937 rng(99);
  std::vector<Bytes> blocks = {Le({3})};
  for (int k = 0; k < 3; ++k) blocks.push_back(RandomBytes(rng, kRecord));
  blocks.push_back(blocks[1]);
  blocks.push_back(Le({0}));
  blocks.push_back(Le({1}));
  blocks.push_back(RandomBytes(rng, kRecord));

  const uint32_t start = 0xA5C3F00Du;
  uint32_t state = start;
  std::vector<uint32_t> writerStates;
  Bytes body;
  for (const Bytes& plain : blocks) {
    const Bytes s = Scrambled(state, plain);
    body.insert(body.end(), s.begin(), s.end());
    writerStates.push_back(state);
  }
  EXPECT_FALSE(std::equal(body.begin() + 4, body.begin() + 4 + kRecord,
                          body.begin() + 4 + 3 * kRecord))
      << "a repeated record must differ on disk when the states differ";

  state = start;
  size_t at = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(b);
    const uint32_t len = static_cast<uint32_t>(blocks[b].size());
    tavo::format::UnscrambleBlock(state, body.data() + at, len);
    EXPECT_TRUE(std::equal(blocks[b].begin(), blocks[b].end(), body.begin() + at));
    EXPECT_EQ(state, writerStates[b]);
    at += len;
  }
}

}  // namespace
