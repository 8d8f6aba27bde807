// The file scrambler: word loops, the state step between blocks, and the
// block operations over real files, including failed I/O and faults.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_guard.h"
#include "platform/platform.h"
#include "support/os_faults.h"
#include "support/test_support.h"
#include "tavo/persistence/persistence.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace platform = tavo::platform;

Bytes Le(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) tavo::Store32(b.data() + 4 * i++, w);
  return b;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A detached database object with a tracer that keeps every line.
class Scrambler : public testing::Test {
 protected:
  void SetUp() override {
    platform::InstallFaultHandler();
    object_.data = &block_;
    object_.trace = {&tracer_, 0xFFFF, 0};
  }

  static tERROR Collect(DvTracer* t, hOBJECT, uint32_t level, const char* fmt, va_list ap) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    static_cast<Scrambler*>(t->impl)->traced_.emplace_back(level, line);
    return 0;
  }

  bool Traced(uint32_t level, const std::string& text) const {
    for (const auto& [l, s] : traced_)
      if (l == level && s == text) return true;
    return false;
  }

  uint32_t& state() { return block_.dwScrambleState; }

  // Runs one block through ScrambledCopy; returns the scrambled bytes.
  Bytes CopyBlock(const Bytes& plain) {
    Bytes out(plain.size());
    uint32_t copied = 0xDEAD;
    tavo::ScrambledCopy(obj_, out.data(), plain.data(), static_cast<uint32_t>(plain.size()),
                        &copied);
    EXPECT_EQ(copied, plain.size());
    return out;
  }

  // A real file in the scratch directory holding 'content', opened as asked.
  platform::File* FileWith(const std::string& name, const std::string& content,
                           platform::OpenMode mode) {
    const std::string path = dir_.file(name);
    testsupport::WriteFileBytes(path, content);
    platform::File* f = nullptr;
    EXPECT_TRUE(platform::os().OpenFile(path.c_str(), mode, false, &f).ok()) << path;
    return f;
  }

  tavo::DatabaseObject block_{};
  DvObject object_{};
  hOBJECT obj_ = &object_;
  DvTracer tracer_{&Collect, this};
  std::vector<std::pair<uint32_t, std::string>> traced_;
  testsupport::ScratchDir dir_;
};

TEST_F(Scrambler, WorkedExample) {
  state() = 0x0F;
  Bytes buf = Le({1, 3});
  tavo::ScrambleWords(obj_, buf.data(), 8);
  EXPECT_EQ(buf, (Bytes{0x0E, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(state(), 0x0Fu) << "the word loop moved the state";
  tavo::UnscrambleWords(obj_, buf.data(), 8);
  EXPECT_EQ(buf, Le({1, 3}));
  EXPECT_EQ(state(), 0x0Fu);

  EXPECT_EQ(CopyBlock(Le({1, 3})), (Bytes{0x0E, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(state(), 0x11u);

  // The block that follows, two alternatives.
  struct Next {
    uint32_t word, scrambled, stateAfter;
  };
  for (const Next& n : {Next{1, 0x10, 0x13}, Next{2, 0x13, 0x11}}) {
    SCOPED_TRACE(n.word);
    state() = 0x11;
    EXPECT_EQ(CopyBlock(Le({n.word})), Le({n.scrambled}));
    EXPECT_EQ(state(), n.stateAfter);
  }
}

TEST_F(Scrambler, RoundTripLeavesTrailingBytesAndStateAlone) {
  std::mt19937 rng(42);
  for (uint32_t len = 0; len <= 13; ++len) {
    for (size_t offset : {0, 1, 3}) {  // words need not be aligned
      SCOPED_TRACE(testing::Message() << "len " << len << " offset " << offset);
      state() = 0x9E3779B9u;
      Bytes area = RandomBytes(rng, offset + len + 4);
      const Bytes before = area;
      uint8_t* buf = area.data() + offset;
      const uint32_t whole = len / 4 * 4;

      tavo::ScrambleWords(obj_, buf, len);
      EXPECT_EQ(state(), 0x9E3779B9u);
      // Nothing outside the words changes: not what lies before the block,
      // its trailing bytes nor what follows it.
      EXPECT_TRUE(std::equal(area.begin(), area.begin() + offset, before.begin()));
      EXPECT_TRUE(
          std::equal(area.begin() + offset + whole, area.end(), before.begin() + offset + whole));

      tavo::UnscrambleWords(obj_, buf, len);
      EXPECT_EQ(area, before);
      EXPECT_EQ(state(), 0x9E3779B9u);
    }
  }
}

TEST_F(Scrambler, ChainRunsThroughLongerBlocks) {
  // Worked on from the example: t goes 0x0F, 0x13, 0x33, 0x5F, 0xEF.
  state() = 0x0F;
  Bytes buf = Le({1, 3, 5, 7, 9});
  tavo::ScrambleWords(obj_, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_EQ(buf, Le({0x0E, 0x10, 0x36, 0x58, 0xE6}));
  tavo::UnscrambleWords(obj_, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_EQ(buf, Le({1, 3, 5, 7, 9}));
}

TEST_F(Scrambler, BlocksShorterThanAWordPassUnchanged) {
  for (uint32_t len = 0; len < 4; ++len) {
    SCOPED_TRACE(len);
    state() = 0x0F;
    const Bytes plain = {1, 0, 0};  // a partial word 1 would move the state to 0x11
    Bytes out(3, 0xAA);
    uint32_t copied = 0xDEAD;
    tavo::ScrambledCopy(obj_, out.data(), plain.data(), len, &copied);
    EXPECT_EQ(copied, len);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + len, plain.begin()));
    EXPECT_EQ(state(), 0x0Fu);
  }
  // A null count pointer is allowed.
  Bytes out(4);
  tavo::ScrambledCopy(obj_, out.data(), Le({1}).data(), 4, nullptr);
  EXPECT_EQ(state(), 0x11u);
}

TEST_F(Scrambler, StateZeroScramblesNothing) {
  std::mt19937 rng(7);
  state() = 0;
  for (int block = 0; block < 20; ++block) {
    const Bytes plain = RandomBytes(rng, 4 + rng() % 40);
    EXPECT_EQ(CopyBlock(plain), plain) << "block " << block;
    EXPECT_EQ(state(), 0u);
  }
}

TEST_F(Scrambler, SameRecordScramblesByState) {
  const Bytes record = Le({0x11111111, 0x22222222, 0x33333333});
  state() = 0x12345678;
  const Bytes first = CopyBlock(record);
  state() = 0x12345678;
  EXPECT_EQ(CopyBlock(record), first) << "same state, same bytes";
  const uint32_t later = state();
  ASSERT_NE(later, 0x12345678u);
  EXPECT_NE(CopyBlock(record), first) << "another state, other bytes";
}

// A cluster saved the way the writer does it (count word scrambled in place
// and written, records scrambled into a packed buffer) reads back block by
// block, with the reader's states following the writer's.
TEST_F(Scrambler, FileRoundTripReproducesEveryState) {
  constexpr uint32_t kRecord = 14;  // not a whole number of words
  std::mt19937 rng(99);
  std::vector<Bytes> blocks = {Le({3})};
  for (int k = 0; k < 3; ++k) blocks.push_back(RandomBytes(rng, kRecord));
  blocks.push_back(blocks[1]);  // the same record at another place
  blocks.push_back(Le({0}));    // an empty cluster's count
  blocks.push_back(Le({1}));
  blocks.push_back(RandomBytes(rng, kRecord));

  const std::string path = dir_.file("db");
  platform::File* out = FileWith("db", "", platform::OpenMode::kReadWriteExisting);
  ASSERT_NE(out, nullptr);
  const uint32_t start = 0xA5C3F00Du;
  state() = start;
  std::vector<uint32_t> writerStates;
  std::string expectedFile;  // each block scrambled from the state it met
  for (const Bytes& plain : blocks) {
    const uint32_t len = static_cast<uint32_t>(plain.size());
    Bytes scrambled = plain;
    tavo::ScrambleWords(obj_, scrambled.data(), len);
    expectedFile.append(scrambled.begin(), scrambled.end());
    Bytes buf = plain;
    uint32_t done = 0;
    if (len == 4) {
      EXPECT_NE(tavo::ScrambledWriteFile(obj_, out, buf.data(), len, &done, nullptr), 0u);
      EXPECT_EQ(buf, plain) << "buffer not restored after the write";
    } else {
      Bytes packed(len);
      tavo::ScrambledCopy(obj_, packed.data(), buf.data(), len, &done);
      EXPECT_EQ(buf, plain) << "the source of a copy was changed";
      ASSERT_TRUE(platform::os().WriteFile(out, packed.data(), len, &done).ok());
    }
    EXPECT_EQ(done, len);
    writerStates.push_back(state());
  }
  platform::os().CloseFile(out);

  const std::string file = testsupport::ReadFileBytes(path);
  EXPECT_EQ(file, expectedFile);
  EXPECT_NE(file.substr(4, kRecord), file.substr(4 + 3 * kRecord, kRecord))
      << "a repeated record must differ on disk when the states differ";

  platform::File* in = nullptr;
  ASSERT_TRUE(platform::os().OpenFile(path.c_str(), platform::OpenMode::kRead, false, &in).ok());
  state() = start;
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(b);
    Bytes buf(blocks[b].size(), 0xCC);
    uint32_t got = 0;
    EXPECT_NE(tavo::ScrambledReadFile(obj_, in, buf.data(), static_cast<uint32_t>(buf.size()), &got,
                                      nullptr),
              0u);
    EXPECT_EQ(got, buf.size());
    EXPECT_EQ(buf, blocks[b]);
    EXPECT_EQ(state(), writerStates[b]);
  }
  platform::os().CloseFile(in);
  EXPECT_TRUE(traced_.empty());
}

TEST_F(Scrambler, FailedWriteStillRestoresTheBufferAndMovesTheState) {
  platform::File* f = FileWith("w", "", platform::OpenMode::kReadWriteExisting);
  ASSERT_NE(f, nullptr);
  state() = 0x0F;
  Bytes buf = Le({1, 3});
  uint32_t written = 0;
  {
    // Half the block reaches the file, then the write fails.
    testsupport::ScopedOsFault fault(testsupport::OsCall::kWriteFile, EIO);
    EXPECT_EQ(tavo::ScrambledWriteFile(obj_, f, buf.data(), 8, &written, nullptr), 0u);
    EXPECT_EQ(fault.hits(), 1);
  }
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(buf, Le({1, 3}));
  EXPECT_EQ(state(), 0x11u);
  platform::os().CloseFile(f);
  EXPECT_EQ(testsupport::ReadFileBytes(dir_.file("w")), std::string("\x0E\0\0\0", 4))
      << "what was written went out scrambled";
  EXPECT_TRUE(traced_.empty());
}

TEST_F(Scrambler, ShortReadStillUnscramblesTheWholeLengthAndMovesTheState) {
  // The file ends inside the block: the first word comes from the file, the
  // rest of the buffer is what was there, unscrambled all the same.
  state() = 0x0F;
  const Bytes fileBytes = {0x0E, 0, 0, 0};  // word 1 scrambled from 0x0F
  platform::File* f =
      FileWith("short", std::string(fileBytes.begin(), fileBytes.end()), platform::OpenMode::kRead);
  ASSERT_NE(f, nullptr);

  Bytes buf = {0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0, 0, 0, 0x5A};
  uint32_t got = 0xDEAD;
  tavo::ScrambledReadFile(obj_, f, buf.data(), 9, &got, nullptr);
  EXPECT_EQ(got, 4u);
  // Word 0: 0x0E ^ 0x0F = 1; chain (0x0F + 0x0E) ^ 0x0E = 0x13; word 1:
  // 0x13 ^ 0x13 = 0; the trailing byte stays.
  EXPECT_EQ(buf, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x5A}));
  EXPECT_EQ(state(), 0x11u);

  // At the end of the file nothing is read; the block is still unscrambled.
  state() = 0x0F;
  Bytes empty = {0x0E, 0, 0, 0};
  got = 0xDEAD;
  tavo::ScrambledReadFile(obj_, f, empty.data(), 4, &got, nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(empty, Le({1}));
  EXPECT_EQ(state(), 0x11u);
  platform::os().CloseFile(f);

  // A read that fails half way: the whole buffer is unscrambled, the state
  // moves, and the result reports the failure.
  f = FileWith("failing", std::string("\x0E\0\0\0\x10\0\0\0", 8), platform::OpenMode::kRead);
  ASSERT_NE(f, nullptr);
  state() = 0x0F;
  Bytes half = {0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0, 0, 0};
  got = 0xDEAD;
  {
    testsupport::ScopedOsFault fault(testsupport::OsCall::kReadFile, EIO);
    EXPECT_EQ(tavo::ScrambledReadFile(obj_, f, half.data(), 8, &got, nullptr), 0u);
  }
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(half, Le({1, 0}));
  EXPECT_EQ(state(), 0x11u);
  platform::os().CloseFile(f);
}

// A writable page followed by one that faults on any access, like the end
// of a view that is no longer mapped.
class Unmapped {
 public:
  Unmapped() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    p_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p_ != MAP_FAILED && mprotect(static_cast<uint8_t*>(p_) + page_, page_, PROT_NONE) != 0) {
      munmap(p_, 2 * page_);
      p_ = MAP_FAILED;
    }
  }
  ~Unmapped() {
    if (p_ != MAP_FAILED) munmap(p_, 2 * page_);
  }
  // The first byte that faults.
  uint8_t* get() const { return p_ == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p_) + page_; }

 private:
  void* p_;
  size_t page_ = 0;
};

TEST_F(Scrambler, FaultInCopyTracesDetachesAndSkipsTheStateStep) {
  Unmapped page;
  ASSERT_NE(page.get(), nullptr);
  tavo::DatabaseHeader stale{};
  block_.pHeader = &stale;  // stands for an attachment that must be dropped
  state() = 0x0F;
  Bytes out(8, 0xAA);
  uint32_t copied = 0xDEAD;
  tavo::ScrambledCopy(obj_, out.data(), page.get(), 8, &copied);
  EXPECT_EQ(copied, 0xDEADu) << "the count is set only once the copy is done";
  EXPECT_EQ(state(), 0x0Fu);
  EXPECT_TRUE(Traced(300, "tavo\tSave: exception handled 0xC0000005"));
  EXPECT_EQ(block_.pHeader, nullptr) << "the mapping was not closed";
}

TEST_F(Scrambler, FaultInWriteTracesDetachesAndReturnsZero) {
  Unmapped page;
  ASSERT_NE(page.get(), nullptr);
  platform::File* f = FileWith("w", "", platform::OpenMode::kReadWriteExisting);
  ASSERT_NE(f, nullptr);
  tavo::DatabaseHeader stale{};
  block_.pHeader = &stale;
  state() = 0x0F;
  uint32_t written = 0;
  EXPECT_EQ(tavo::ScrambledWriteFile(obj_, f, page.get(), 8, &written, nullptr), 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(state(), 0x0Fu);
  EXPECT_TRUE(Traced(300, "tavo\tSave: exception handled 0xC0000005"));
  EXPECT_EQ(block_.pHeader, nullptr);
  platform::os().CloseFile(f);
}

TEST_F(Scrambler, FaultInReadTracesZeroesTheCountAndKeepsTheMapping) {
  Unmapped page;
  ASSERT_NE(page.get(), nullptr);
  // The read fills the 4 writable bytes (the file ends there) and succeeds;
  // unscrambling the 8 bytes asked for then faults on the second word.
  platform::File* f = FileWith("r", std::string(4, '\x01'), platform::OpenMode::kRead);
  ASSERT_NE(f, nullptr);
  tavo::DatabaseHeader attached{};
  block_.pHeader = &attached;
  state() = 0x0F;
  uint32_t got = 0xDEAD;
  EXPECT_EQ(tavo::ScrambledReadFile(obj_, f, page.get() - 4, 8, &got, nullptr), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(state(), 0x0Fu);
  EXPECT_TRUE(Traced(300, "tavo\tLoad: exception handled 0xC0000005"));
  EXPECT_FALSE(Traced(300, "tavo\tSave: exception handled 0xC0000005"));
  EXPECT_EQ(block_.pHeader, &attached) << "a load fault must not detach";
  platform::os().CloseFile(f);
}

}  // namespace
