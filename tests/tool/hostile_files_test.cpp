// Files that lie or are no files at all: the tool sizes nothing beyond
// what a file's length holds, never blocks on a FIFO, never copies a
// device, and says which bytes of a file are not part of it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <tavo/format.h>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;
using tooltest::Result;
using tooltest::Tavo;

// A run that would block or swallow memory dies instead of hanging the
// suite: ten seconds and 1 GiB of address space are plenty for these.
// (AddressSanitizer needs terabytes of address space for its shadow: its
// builds keep only the alarm.)
void Bounded() {
  alarm(10);
#ifndef __SANITIZE_ADDRESS__
  rlimit as{1ull << 30, 1ull << 30};
  setrlimit(RLIMIT_AS, &as);
#endif
}

std::string FileOf(const TavoFileHeader& h, const std::string& body) {
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
}

TavoFileHeader HeaderOf(const std::string& file) {
  TavoFileHeader h;
  std::memcpy(&h, file.data(), sizeof h);
  return h;
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("db.tavo");
    ASSERT_EQ(Tavo({"create", db, "--data-size", "4", "--size", "4K"}).code, 0);
    ASSERT_EQ(Tavo({"put", db, "1", "01020304"}).code, 0);
    sound = ReadFileBytes(db);
  }
  ScratchDir dir;
  std::string db, sound;
};

TEST_F(HostileFiles, NoRegularFileIsOpenedOrWaitedOn) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"get", fifo, "1"}, "tavo: " + fifo + ": cannot open file: is not a regular file (a FIFO)"},
      {{"info", fifo}, "tavo: " + fifo + ": cannot open file: is not a regular file (a FIFO)"},
      {{"verify", fifo}, "tavo: " + fifo + ": cannot open file: is not a regular file (a FIFO)"},
      // Copied for verify, /dev/zero would never end.
      {{"verify", "/dev/zero"},
       "tavo: /dev/zero: cannot open file: is not a regular file (a device)"},
      {{"list", "/dev/zero"},
       "tavo: /dev/zero: cannot open file: is not a regular file (a device)"},
  };
  for (const auto& c : cases) {
    Result r = Tavo(c.args, "", Bounded);
    EXPECT_EQ(r.code, 3) << c.args[1] << "\n" << r.err;
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_EQ(r.errLines()[0].rfind(c.line, 0), 0u) << r.err;
  }
}

TEST_F(HostileFiles, HeaderFieldsSizeNothingBeyondTheFile) {
  // A record of 4 GiB claimed by one count word: the reader must find the
  // file too short, not allocate the record.
  TavoFileHeader h = HeaderOf(sound);
  h.dwRecordSize = 0xFFFFFFFF;
  h.RecordsPerCluster = 1;
  const std::string huge = dir.file("huge-record.tavo");
  WriteFileBytes(huge, FileOf(h, std::string("\x01\0\0\0", 4) + std::string(64, 'x')));
  for (const char* cmd : {"info", "verify", "get"}) {
    std::vector<std::string> args = {cmd, huge};
    if (std::string(cmd) == "get") args.push_back("1");
    Result r = Tavo(args, "", Bounded);
    EXPECT_EQ(r.code, 3) << cmd << "\n" << r.err;
    EXPECT_NE(r.err.find("file ends inside a record of cluster 0"), std::string::npos)
        << cmd << "\n"
        << r.err;
  }

  // A small file whose header reserves 2 GiB: no 2 GiB region for it.
  h = HeaderOf(sound);
  h.dwDatabaseSize = 0x80001000u;
  const std::string reserved = dir.file("reserved.tavo");
  WriteFileBytes(reserved, FileOf(h, sound.substr(sizeof h)));
  Result r = Tavo({"get", reserved, "1"}, "", Bounded);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("reserves 2 GiB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--max-size 2147483648"), std::string::npos) << r.err;

  // Thousands of clusters claimed by an 84-byte file.
  h = HeaderOf(sound);
  h.dwClusters = 1u << 20;
  h.dwIndexBits = 20;
  const std::string many = dir.file("many.tavo");
  WriteFileBytes(many, FileOf(h, std::string(4, '\0')));
  r = Tavo({"info", many}, "", Bounded);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("file ends before its 1048576 clusters"), std::string::npos) << r.err;
}

TEST_F(HostileFiles, TrailingBytesAreAWarningThatSaysSo) {
  const std::string padded = dir.file("padded.tavo");
  WriteFileBytes(padded, sound + std::string(3600, 'j'));
  Result r = Tavo({"verify", padded});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_EQ(r.errLines()[0].rfind("tavo: " + padded +
                                      ": warning: 3600 bytes follow the last "
                                      "cluster; they are not part of the database",
                                  0),
            0u)
      << r.err;
  r = Tavo({"info", padded});
  EXPECT_NE(r.out.find("trailing bytes     3600 after the last cluster"), std::string::npos)
      << r.out;
  r = Tavo({"verify", db});
  EXPECT_EQ(r.out + r.err, "ok\n");
}

}  // namespace
