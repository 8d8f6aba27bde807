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
  const std::string before = testsupport::ReadFileBytes(db);
  // Found before anything is written: the import is refused, and says why.
  Result r = Tavo({"import", db}, Counters());
  EXPECT_EQ(r.code, 3) << r.err;
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("the import would evict records"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(the fullest: cluster 0 with 1000)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("share their top 54 bits, so no size limit holds them"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was imported (--allow-evict imports anyway) (errSIZE_LIMIT)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::ReadFileBytes(db), before);

  // Allowed: one line says how many went, from how many clusters, why, and
  // what to do; -v adds one line per cluster.
  r = Tavo({"import", db, "--allow-evict", "-v"}, Counters());
  EXPECT_EQ(r.code, 4) << r.err;
  const size_t kept = Lines(Tavo({"list", db}).out);
  ASSERT_LT(kept, 1000u);
  const std::string evicted = std::to_string(1000 - kept) + " records evicted from ";
  EXPECT_NE(
      r.err.find("tavo: " + db + ": " + evicted + "the full cluster of IDs 0x0000000000000001…"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tavo: " + db + ": " + evicted +
                       "1 full cluster: the database is at its size limit (1 MiB, kept with the "
                       "file); these IDs share their top 54 bits"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(cluster 0 of 256)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--key TEXT"), std::string::npos) << r.err;

  // Counters go on filling that cluster: a put says it crowds, and a put
  // that evicts reports it in one line; with -q only its exit code tells.
  unsigned next = 5000;
  auto putUntilEvicted = [&](std::vector<std::string> extra) {
    Result r;
    for (unsigned i = 0; i < 20 && r.code != 4; ++i, ++next) {
      std::vector<std::string> args = {"put", db, std::to_string(next),
                                       tooltest::HexData(16, next)};
      args.insert(args.end(), extra.begin(), extra.end());
      r = Tavo(args);
      EXPECT_TRUE(r.code == 0 || r.code == 4) << r.err;
      if (r.code == 0 && extra.empty()) {
        EXPECT_NE(r.err.find("warning: these IDs crowd one cluster"), std::string::npos) << r.err;
      }
    }
    EXPECT_EQ(r.code, 4);
    return r;
  };
  r = putUntilEvicted({});
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("evicted from 1 full cluster"), std::string::npos) << r.err;
  r = putUntilEvicted({"-q"});
  EXPECT_EQ(r.err, "");
}

TEST(Ids, SequentialPutsAreToldTheyCrowdBeforeAnyEviction) {
  ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", db, "--data-size", "4"}).code, 0);
  // 204 records of 4 bytes fill a cluster: from three quarters on, each
  // put or import of counters says so, and none has evicted yet.
  auto counters = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::to_string(i) + " 00000000\n";
    return s;
  };
  Result r = Tavo({"import", db}, counters(1, 150));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (int i = 151; i <= 153; ++i) {
    r = Tavo({"put", db, std::to_string(i), "00000000"});
    ASSERT_EQ(r.code, 0) << i << r.err;
    if (i < 153) {
      EXPECT_EQ(r.err, "") << i;
    }
  }
  EXPECT_EQ(r.err, "tavo: " + db +
                       ": warning: these IDs crowd one cluster: 153 records share cluster 0 of "
                       "the 256 this database can grow to (IDs 0x0000000000000001…"
                       "0x0000000000000099, their top 56 bits alike), which holds 204; once it is "
                       "full each new record there evicts old ones. IDs must be spread over all "
                       "64 bits (hashes are): --key TEXT makes the ID from a text key\n");
  r = Tavo({"import", db}, counters(154, 204));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("204 records share cluster 0"), std::string::npos) << r.err;
  // info shows the crowded cluster.
  r = Tavo({"info", db});
  EXPECT_NE(r.out.find("fullest clusters   0: 204 of 204, 256.0x the average (IDs "
                       "0x0000000000000001…0x00000000000000CC, top 56 bits alike)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Lines(Tavo({"list", db}).out), 204u);
  // Spread IDs are never warned about.
  const std::string spread = dir.file("spread.tavo");
  ASSERT_EQ(Tavo({"create", spread, "--data-size", "4"}).code, 0);
  r = Tavo({"import", spread, "--key"}, counters(1, 5000));
  EXPECT_EQ(r.code, 0) << r.err;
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
