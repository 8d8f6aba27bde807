// IDs as users have them: small counters crowd one cluster and are
// evicted, which the tool reports with its own exit code; text keys
// hashed with --key spread over every cluster and all stay.
#include <gtest/gtest.h>

#include <algorithm>

#include "tool_runner.h"

namespace {

using testsupport::ScratchDir;
using tooltest::Result;
using tooltest::Tavo;

// "1 DATA" ... "1000 DATA": IDs as counters, or text keys with --key.
std::string Counters() {
  std::string input;
  for (unsigned i = 1; i <= 1000; ++i)
    input += std::to_string(i) + " " + tooltest::HexData(16, i) + "\n";
  return input;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Ids, CountersCrowdOneClusterAndTheEvictionIsReportedWithItsOwnExitCode) {
  ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", db, "--data-size", "16"}).code, 0);
  Result r = Tavo({"import", db}, Counters());
  EXPECT_EQ(r.code, 4) << r.err;
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  const std::string line = r.errLines()[0];
  // How many went, from which cluster, and why growing would not help.
  const size_t kept = Lines(Tavo({"list", db}).out);
  ASSERT_LT(kept, 1000u);
  EXPECT_EQ(line.rfind("tavo: " + db + ": " + std::to_string(1000 - kept) +
                           " records evicted from the full cluster of IDs 0x0000000000000001…",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("(cluster 0 of 256)"), std::string::npos) << line;
  EXPECT_NE(line.find("share their top 54 bits"), std::string::npos) << line;
  EXPECT_NE(line.find("--key TEXT"), std::string::npos) << line;

  // Counters go on filling that cluster: a put that evicts reports it
  // too; with -q only by its exit code.
  unsigned next = 5000;
  auto putUntilEvicted = [&](std::vector<std::string> extra) {
    Result r;
    for (unsigned i = 0; i < 20 && r.code != 4; ++i, ++next) {
      std::vector<std::string> args = {"put", db, std::to_string(next),
                                       tooltest::HexData(16, next)};
      args.insert(args.end(), extra.begin(), extra.end());
      r = Tavo(args);
      EXPECT_TRUE(r.code == 0 || r.code == 4) << r.err;
    }
    EXPECT_EQ(r.code, 4);
    return r;
  };
  r = putUntilEvicted({});
  EXPECT_NE(r.err.find("evicted from the full cluster"), std::string::npos) << r.err;
  r = putUntilEvicted({"-q"});
  EXPECT_EQ(r.err, "");
}

TEST(Ids, KeysHashedWithKeySpreadAndAllStay) {
  ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", db, "--data-size", "16"}).code, 0);
  Result r = Tavo({"import", db, "--key"}, Counters());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string list = Tavo({"list", db}).out;
  EXPECT_EQ(Lines(list), 1000u);
  // The ID of key "17" is what tavo id prints, and get --key finds it.
  r = Tavo({"id", "17"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 19u) << r.out;
  EXPECT_NE(list.find(r.out.substr(0, 18) + " " + tooltest::HexData(16, 17) + "\n"),
            std::string::npos);
  EXPECT_EQ(Tavo({"get", db, "--key", "17"}).out, tooltest::HexData(16, 17) + "\n");
  ASSERT_EQ(Tavo({"put", db, "--key", "a key with blanks", tooltest::HexData(16, 1)}).code, 0);
  ASSERT_EQ(Tavo({"del", db, "--key", "17"}).code, 0);
  EXPECT_EQ(Tavo({"get", db, "--key", "17"}).code, 1);
  EXPECT_EQ(Tavo({"get", db, "--key", "a key with blanks"}).out, tooltest::HexData(16, 1) + "\n");
  EXPECT_EQ(Tavo({"put", db, "1", "--key", "x", tooltest::HexData(16, 1)}).code, 2);
}

TEST(Ids, KeyIsTheFirstEightBytesOfTheMd5ReadLittleEndian) {
  // MD5("hello") = 5d41402abc4b2a76 b9719d911017c592; MD5("") = d41d8cd98f00b204 ...
  Result r = Tavo({"id", "hello", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0x762A4BBC2A40415D\n0x04B2008FD98C1DD4\n");
}

}  // namespace
