// MD5 through the hash interface and the constexpr one-shot form: the
// RFC 1321 vectors, argument checks, context layout and finishing rules.
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/md5.h"

namespace {

using tavo::hash_api_md5;
using tavo::kMd5CallerContext;
using tavo::kMd5ContextSize;

// Expected digests are compared as text with what Hex returns, so hex has to be lowercase, two
// digits per byte.
struct Vector {
  std::string_view input;
  std::string_view hex;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Writes the high nibble first, so 0x0c becomes "0c". The default n reads 16 bytes, which lets a
// larger buffer be passed when only its digest part matters.
std::string Hex(const uint8_t* d, size_t n = 16) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// A caller's context area, deliberately misaligned as a byte array on the
// stack may be.
struct Ctx {
  // The extra byte makes room for the shift in p(): raw is 16-aligned, so raw + 1 is always odd
  // and a full kMd5CallerContext bytes still fit behind it. Code that reads the context directly
  // must use memcpy, as the layout tests do.
  alignas(16) uint8_t raw[kMd5CallerContext + 1];
  uint8_t* p() { return raw + 1; }
  std::vector<uint8_t> Bytes() { return {p(), p() + kMd5CallerContext}; }
};

// A fatal assertion in a helper leaves only the helper; the calling test goes on with its next
// statement.
void Init(Ctx& c) { ASSERT_EQ(hash_api_md5.Init(nullptr, c.p(), kMd5CallerContext, 16, 0), 1); }

// The interface takes a signed 32-bit length, so len must fit in int32_t; the largest input here
// is 100000 bytes.
void Update(Ctx& c, const void* data, size_t len) {
  ASSERT_EQ(hash_api_md5.Update(c.p(), data, static_cast<int32_t>(len)), 1);
}

std::string Finalize(Ctx& c) {
  uint8_t digest[16] = {};
  uint32_t size = 16;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  EXPECT_EQ(hash_api_md5.Finalize(c.p(), &size, digest), 1);
  EXPECT_EQ(size, 16u);
  return Hex(digest);
}

// Digest of 'data' fed to Update in pieces ending at each of 'cuts'.
std::string DigestInPieces(std::string_view data, std::initializer_list<size_t> cuts) {
  // The cuts must ascend and stay within data.size(), or cut - from wraps around. With no cuts
  // everything goes in through the last Update; equal cuts, or a cut at either end, produce an
  // Update of zero bytes.
  Ctx c;
  Init(c);
  size_t from = 0;
  for (size_t cut : cuts) {
    Update(c, data.data() + from, cut - from);
    from = cut;
  }
  Update(c, data.data() + from, data.size() - from);
  return Finalize(c);
}

std::string OneShot(std::string_view data) {
  uint8_t digest[16];
  tavo::Md5Of(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return Hex(digest);
}

TEST(Md5, RfcSuiteInOnePiece) {
  for (const auto& v : kRfcSuite) {
    SCOPED_TRACE(std::string(v.input));
    EXPECT_EQ(DigestInPieces(v.input, {}), v.hex);
    EXPECT_EQ(OneShot(v.input), v.hex);
  }
}

TEST(Md5, RfcSuiteSplitAtAnyTwoBoundaries) {
  for (const auto& v : kRfcSuite) {
    SCOPED_TRACE(std::string(v.input));
    const size_t n = v.input.size();
    for (size_t i = 0; i <= n; ++i) {
      // Starting j at i keeps the cuts in ascending order and includes the empty middle piece. For
      // "abc" this makes 10 pairs, from {0, 0} to {3, 3}.
      for (size_t j = i; j <= n; ++j) {
        ASSERT_EQ(DigestInPieces(v.input, {i, j}), v.hex) << "cuts at " << i << ", " << j;
      }
    }
  }
}

TEST(Md5, ByteAtATime) {
  const std::string_view longest = kRfcSuite[6].input;
  Ctx c;
  Init(c);
  // The 80-byte input completes a block on its 64th call and leaves 16 bytes buffered for
  // Finalize.
  for (char ch : longest) Update(c, &ch, 1);
  EXPECT_EQ(Finalize(c), kRfcSuite[6].hex);
}

// Compile-time digest, as used for values fixed at build time.
template <size_t N>
constexpr std::array<uint8_t, 16> CompileTimeMd5(const char (&text)[N]) {
  // The characters are copied one by one because a reinterpret_cast, as OneShot uses, is not
  // allowed in a constant expression. N counts the terminating NUL, hence the N - 1 passed to
  // Md5Of.
  uint8_t bytes[N] = {};
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(text[i]);
  uint8_t out[16] = {};
  tavo::Md5Of(bytes, N - 1, out);
  std::array<uint8_t, 16> r{};
  for (size_t i = 0; i < 16; ++i) r[i] = out[i];
  return r;
}

TEST(Md5, OneShotWorksInConstantExpressions) {
  constexpr auto abc = CompileTimeMd5("abc");
  static_assert(abc[0] == 0x90 && abc[1] == 0x01 && abc[14] == 0x7f && abc[15] == 0x72);
  // 80 bytes: a whole block plus a tail that needs a second padding block.
  constexpr auto digits = CompileTimeMd5(
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890");
  static_assert(digits[0] == 0x57 && digits[15] == 0x7a);
  EXPECT_EQ(Hex(abc.data()), kRfcSuite[2].hex);
  EXPECT_EQ(Hex(digits.data()), kRfcSuite[6].hex);
}

// The 32-bit fold names mappings: the XOR of the digest's four
// little-endian words, at build time as at run time.
TEST(Md5, FoldIsTheXorOfTheFourWords) {
  constexpr auto abc = CompileTimeMd5("abc");
  static_assert(tavo::Md5Fold(abc.data()) == 0x275FA452u);
  // Each word has its one nonzero byte in a different position: 0x00000001, 0x00000100, 0x00010000
  // and 0x81000000. Their XOR keeps all four visible, and reading the words big-endian would give
  // 0x01010181 instead.
  uint8_t digest[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x81};
  EXPECT_EQ(tavo::Md5Fold(digest), 0x81010101u);
}

TEST(Md5, InitChecksItsArguments) {
  struct Case {
    uint32_t ctxSize;
    int32_t digestSize;
    uint32_t flags;
    int32_t result;
  };
  // The context size is a minimum (87 fails, 88 and 128 pass), while the digest size must be 16
  // exactly and the flags zero. Each failing row breaks one condition only.
  const Case cases[] = {
      {87, 16, 0, 0},  {88, 16, 0, 1},  {128, 16, 0, 1}, {128, 20, 0, 0},
      {128, 15, 0, 0}, {128, 16, 1, 0}, {0, 16, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.ctxSize << "/" << k.digestSize << "/" << k.flags);
    Ctx c;
    // A known nonzero fill makes stray writes visible, zeroing included, in the comparisons with
    // before.
    std::memset(c.raw, 0xA5, sizeof c.raw);
    const auto before = c.Bytes();
    EXPECT_EQ(hash_api_md5.Init(nullptr, c.p(), k.ctxSize, k.digestSize, k.flags), k.result);
    if (k.result == 0) {
      EXPECT_EQ(c.Bytes(), before) << "a failing Init touched the context";
    } else {
      // Only the 88 bytes of the context are written.
      EXPECT_EQ(std::vector<uint8_t>(c.p() + kMd5ContextSize, c.p() + kMd5CallerContext),
                std::vector<uint8_t>(before.begin() + kMd5ContextSize, before.end()));
    }
  }
}

TEST(Md5, ContextLayout) {
  Ctx c;
  Init(c);
  // Three bytes count as 24 bits and do not fill a block, so the four chaining words must still
  // hold MD5's initial values and the text must sit unprocessed at offset 24.
  Update(c, "abc", 3);
  const uint8_t* p = c.p();
  uint32_t words[6];
  std::memcpy(words, p, sizeof words);
  EXPECT_EQ(words[0], 24u) << "bit count, low word";
  EXPECT_EQ(words[1], 0u) << "bit count, high word";
  EXPECT_EQ(words[2], 0x67452301u);
  EXPECT_EQ(words[3], 0xEFCDAB89u);
  EXPECT_EQ(words[4], 0x98BADCFEu);
  EXPECT_EQ(words[5], 0x10325476u);
  EXPECT_EQ(std::memcmp(p + 24, "abc", 3), 0) << "incomplete block buffered";
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  Ctx c;
  Init(c);
  // Pretend 2^29 - 1 bytes went in already: the next byte overflows the low word.
  const uint32_t low = 0xFFFFFFF8u;
  // (2^29 - 1) * 8 is 0xFFFFFFF8, and 8 more bits wrap the low word to 0 with a carry of 1. That
  // byte count is 63 modulo 64, so the buffer's first 63 bytes are given defined values before the
  // next byte completes the block.
  std::memcpy(c.p(), &low, 4);
  std::memset(c.p() + 24, 0, 63);
  const char byte = 'x';
  Update(c, &byte, 1);
  uint32_t count[2];
  std::memcpy(count, c.p(), sizeof count);
  EXPECT_EQ(count[0], 0u);
  EXPECT_EQ(count[1], 1u);
}

TEST(Md5, UpdateWithNoBytesChangesNothing) {
  Ctx c;
  Init(c);
  Update(c, "message", 7);
  const auto before = c.Bytes();
  // Zero and negative lengths are accepted as successful no-ops, not reported as errors, and the
  // stream can be continued afterwards.
  for (int32_t len : {0, -1, -64, INT32_MIN}) {
    EXPECT_EQ(hash_api_md5.Update(c.p(), "digest", len), 1) << len;
    EXPECT_EQ(c.Bytes(), before) << len;
  }
  Update(c, " digest", 7);
  EXPECT_EQ(Finalize(c), kRfcSuite[3].hex);
}

TEST(Md5, FinishersCheckTheirArguments) {
  using Finisher = int32_t (*)(void*, uint32_t*, void*);
  for (Finisher fin : {hash_api_md5.FinalizeCopy, hash_api_md5.Finalize}) {
    SCOPED_TRACE(fin == hash_api_md5.Finalize ? "Finalize" : "FinalizeCopy");
    Ctx c;
    Init(c);
    Update(c, "abc", 3);
    const auto before = c.Bytes();
    uint8_t digest[32];
    std::memset(digest, 0xEE, sizeof digest);

    // The size is capacity on entry and bytes written on return. A refused call must leave size,
    // context and digest alone, which is why the same context can still give the right digest for
    // "abc" below.
    uint32_t size = 15;
    EXPECT_EQ(fin(c.p(), &size, digest), 0);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(fin(c.p(), nullptr, digest), 0);
    size = 16;
    EXPECT_EQ(fin(c.p(), &size, nullptr), 0);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(c.Bytes(), before);
    EXPECT_EQ(digest[0], 0xEE);

    size = 32;
    EXPECT_EQ(fin(c.p(), &size, digest), 1);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(Hex(digest), kRfcSuite[2].hex);
    EXPECT_EQ(digest[16], 0xEE) << "wrote past the 16-byte digest";
  }
}

TEST(Md5, FinalizeCopyLeavesTheContextRunning) {
  const std::string_view whole = kRfcSuite[5].input;  // 62 bytes
  // The middle points bracket the padding limit: 55 bytes plus the 0x80 byte and the 8-byte length
  // fill one block exactly, 56 spill into a second. The last, 62, leaves nothing for the second
  // Update.
  for (size_t mid : {size_t{0}, size_t{3}, size_t{55}, size_t{56}, whole.size()}) {
    SCOPED_TRACE(mid);
    Ctx c;
    Init(c);
    Update(c, whole.data(), mid);
    const auto before = c.Bytes();
    uint8_t partial[16];
    uint32_t size = 16;
    ASSERT_EQ(hash_api_md5.FinalizeCopy(c.p(), &size, partial), 1);
    EXPECT_EQ(c.Bytes(), before) << "FinalizeCopy changed the caller's context";
    EXPECT_EQ(Hex(partial), OneShot(whole.substr(0, mid)));
    // Twice in a row gives the same.
    uint8_t again[16];
    ASSERT_EQ(hash_api_md5.FinalizeCopy(c.p(), &size, again), 1);
    EXPECT_EQ(Hex(again), Hex(partial));
    Update(c, whole.data() + mid, whole.size() - mid);
    EXPECT_EQ(Finalize(c), kRfcSuite[5].hex);
  }
}

TEST(Md5, FinalizeLeavesTheFinalChainingWords) {
  Ctx c;
  Init(c);
  Update(c, "abc", 3);
  uint8_t digest[16];
  uint32_t size = 16;
  ASSERT_EQ(hash_api_md5.Finalize(c.p(), &size, digest), 1);
  // Not cleared: A..D hold the digest's words.
  EXPECT_EQ(std::memcmp(c.p() + 8, digest, 16), 0);
}

// md5sum over a file, as an independent oracle.
std::string Md5sum(const std::string& path) {
  // The path is only wrapped in single quotes, so it must not contain one itself.
  const std::string cmd = "md5sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char out[33] = {};
  const size_t got = std::fread(out, 1, 32, p);
  pclose(p);
  // md5sum prints the digest as its first 32 characters. Anything shorter, as when the command
  // cannot run, becomes an empty string, which the caller detects by its size.
  return got == 32 ? std::string(out, 32) : std::string();
}

TEST(Md5, MatchesMd5sumAroundBlockAndPaddingEdges) {
  testsupport::ScratchDir dir;
  // The fixed seed makes lengths, contents and cuts the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(1321);
  // 55/56 and 119/120 lie on either side of the point where padding needs another block, and 63 to
  // 65 and 127 to 129 surround whole blocks.
  std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096, 100000};
  for (int i = 0; i < 12; ++i) lengths.push_back(rng() % 2000);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string path = dir.file("in");
    testsupport::WriteFileBytes(path, data);
    const std::string expected = Md5sum(path);
    ASSERT_EQ(expected.size(), 32u) << "md5sum did not run";

    EXPECT_EQ(OneShot(data), expected);
    EXPECT_EQ(DigestInPieces(data, {}), expected);
    // Random cuts, so buffered tails meet whole blocks at every offset.
    size_t a = len ? rng() % (len + 1) : 0;
    size_t b = len ? rng() % (len + 1) : 0;
    // DigestInPieces needs its cuts in ascending order.
    if (a > b) std::swap(a, b);
    EXPECT_EQ(DigestInPieces(data, {a, b}), expected) << a << "," << b;
  }
}

}  // namespace
