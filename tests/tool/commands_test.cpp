// The tool's commands run as a user runs them: output, exit codes, and what
// they leave in FILE.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tavo/client.hpp>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using tooltest::Result;
using tooltest::Tavo;

// Gives each test its own scratch directory and a database path inside it. The path alone is set
// up: a test that needs the file calls Create first, or runs the create command itself when it
// wants other options.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { db = dir.file("db.tavo"); }
  // The extra arguments go after --data-size. The ASSERT leaves this helper and not the calling
  // test, so after a failed create the test runs on and reports further failures; the first one is
  // the one to read. The same holds for Put.
  void Create(const std::string& dataSize, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"create", db, "--data-size", dataSize};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = Tavo(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Also holds put to silence on both streams, so a test that stores through this helper checks
  // that as well.
  void Put(const std::string& id, const std::string& data) {
    Result r = Tavo({"put", db, id, data});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  ScratchDir dir;
  std::string db;
};

TEST_F(ToolTest, CreatePutGetDelRoundTripWithQuietSuccess) {
  // The database ID is given in hex here and comes back from info as the decimal number 42.
  Result r = Tavo({"create", db, "--data-size", "4", "--db-id", "0x2A"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  Put("1", "DEADbeef");
  // The largest 64-bit ID. It is read back below as 18446744073709551615, so both notations must
  // parse over the full range to the same record.
  Put("0xFFFFFFFFFFFFFFFF", "00010203");

  r = Tavo({"get", db, "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deadbeef\n");
  r = Tavo({"get", db, "18446744073709551615", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\": \"0xFFFFFFFFFFFFFFFF\", \"data\": \"00010203\"}\n");

  // Overwrite keeps one record.
  Put("0x1", "01010101");
  // "0x1" and "1" are the same ID, so the second put replaced the first record's data.
  EXPECT_EQ(Tavo({"get", db, "1"}).out, "01010101\n");

  r = Tavo({"del", db, "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Joining the two streams checks in one comparison that both are empty.
  EXPECT_EQ(r.out + r.err, "");
  r = Tavo({"get", db, "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavo: " + db + ": no record 0x0000000000000001 (errNOT_FOUND)\n");
  r = Tavo({"del", db, "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("errNOT_FOUND"), std::string::npos);

  r = Tavo({"info", db, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"dwDatabaseId\": 42"), std::string::npos) << r.out;
  // ID 1 was written twice and then deleted, which leaves the record with the largest ID. The
  // comma in the pattern keeps a count such as 10 from matching.
  EXPECT_NE(r.out.find("\"records\": 1,"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ListIsInAscendingUnsignedIdOrder) {
  Create("2");
  // Inserted out of order, spread over clusters; the top bit set sorts last.
  for (const char* id :
       {"0x8000000000000000", "5", "0x7FFFFFFFFFFFFFFF", "0", "0x0100000000000000"})
    Put(id, "abcd");
  Result r = Tavo({"list", db});
  ASSERT_EQ(r.code, 0) << r.err;
  // A signed comparison would put 0x8000000000000000 before zero, and text order of the IDs as
  // typed would put "5" after the hex ones.
  EXPECT_EQ(r.out,
            "0x0000000000000000 abcd\n"
            "0x0000000000000005 abcd\n"
            "0x0100000000000000 abcd\n"
            "0x7FFFFFFFFFFFFFFF abcd\n"
            "0x8000000000000000 abcd\n");
  r = Tavo({"list", db, "--json"});
  ASSERT_EQ(r.code, 0);
  // With --json the list has one object per line, so the text up to the first newline is a
  // complete record.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "{\"id\": \"0x0000000000000000\", \"data\": \"abcd\"}");
}

TEST_F(ToolTest, ZeroSizePayloadGivesTheIdAlone) {
  Create("0");
  Put("7", "");
  Result r = Tavo({"list", db});
  // With no data there is no separating space after the ID either. get prints the data alone, so
  // its output below is an empty line.
  EXPECT_EQ(r.out, "0x0000000000000007\n");
  r = Tavo({"get", db, "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
}

TEST_F(ToolTest, PutTextIsZeroPaddedUtf8) {
  Create("8");
  Result r = Tavo({"put", db, "1", "h\xC3\xA9llo", "--text"});  // 6 bytes of UTF-8
  ASSERT_EQ(r.code, 0) << r.err;
  // The é is the two bytes c3 a9, so the text takes 6 of the 8 bytes and two zero bytes fill the
  // rest.
  EXPECT_EQ(Tavo({"get", db, "1"}).out, "68c3a96c6c6f0000\n");
  // The bytes FF and FE never occur in valid UTF-8, so this is refused for its content; the text
  // below is refused for its length, 9 bytes against 8.
  r = Tavo({"put", db, "2", "\xFF\xFE", "--text"});
  EXPECT_EQ(r.code, 2);
  r = Tavo({"put", db, "2", "123456789", "--text"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("longer than"), std::string::npos) << r.err;
}

TEST_F(ToolTest, CreateRefusesAnExistingFileUnlessForced) {
  Create("4");
  Put("1", "11111111");
  const std::string before = ReadFileBytes(db);
  Result r = Tavo({"create", db, "--data-size", "8"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "tavo: " + db + ": file exists; --force replaces it (errOBJECT_ALREADY_EXISTS)\n");
  EXPECT_EQ(ReadFileBytes(db), before);

  // The new data size differs from the old one, so the header shows whether the file was really
  // replaced. 8192 bytes make two clusters of 4096, and a record count of 0 shows that the old
  // record is gone.
  r = Tavo({"create", db, "--data-size", "8", "--force", "--size", "8192"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"dwRecordDataSize\": 8,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"dwClusters\": 2,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"records\": 0,"), std::string::npos) << r.out;
}

// The expected figures follow from the record size. 12 bytes of data make a record of 28, and 4096
// / 28 gives 146 whole records per cluster; 256 clusters of 146 hold 37376. Three records are less
// than 0.01% of that, shown as 0.0%.
TEST_F(ToolTest, InfoReportsHeaderCountFillAndLiveness) {
  Create("12", {"--flags", "checksum,scramble"});
  // Two records in cluster 0 and one in cluster 255 of 256.
  Put("1", tooltest::HexData(12, 1));
  Put("2", tooltest::HexData(12, 2));
  Put("0xFF00000000000000", tooltest::HexData(12, 3));
  Result r = Tavo({"info", db});
  ASSERT_EQ(r.code, 0) << r.err;
  // Plain words: capacity and fill of the 256 clusters of 146 records.
  for (const std::string& line :
       {"file               " + tavo::CanonicalPath(db) + "\n",
        std::string("format version     1.0\n"),
        std::string("capacity           37376 records (256 clusters of 146)\n"),
        std::string("fill               0.0%\n"),
        std::string("data size          12 bytes per record (28 with its ID, day and count)\n"),
        std::string("flags              checksum, scramble\n"),
        "file size          " + std::to_string(ReadFileBytes(db).size()) + " bytes (1.1 KiB)\n",
        std::string("  today               3 #")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The header's field names belong to the JSON form; the plain report must not show them.
  EXPECT_EQ(r.out.find("dw"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("records            3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("live               no\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  empty        254 #"), std::string::npos) << r.out;
  // The clusters in use hold 2 and 1 of 146 records, about 1.4% and 0.7%. The second is below 1%
  // but still counts in this row, since it is not empty. The other 254 clusters are the empty
  // ones.
  EXPECT_NE(r.out.find("  1-25%          2 #"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  full           0\n"), std::string::npos) << r.out;

  r = Tavo({"info", db, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string& j = r.out;
  // Version 65536 is 0x00010000, the same value the plain report shows as 1.0.
  EXPECT_EQ(j.rfind("{\"dwSignature\": \"TAVO\", \"dwVersion\": 65536, \"CheckSum\": \"", 0), 0u)
      << j;
  for (const char* key :
       {"dwIndexBits", "dwIndexMask", "dwClusters", "dwHeaderSize", "dwDatabaseSize",
        "dwClusterSize", "dwCountSize", "dwDatabaseId", "dwRecordIDSize", "dwRecordDataSize",
        "dwRecordSize", "RecordsPerCluster", "dwClients", "dwFlags", "records", "live"})
    EXPECT_NE(j.find("\"" + std::string(key) + "\": "), std::string::npos) << key;
  // The two flags are bits: checksum is 1 and scramble is 2, so both together give 3. The closing
  // brace and newline in the pattern also fix these three fields as the end of the object.
  EXPECT_NE(j.find("\"dwFlags\": 3, \"records\": 3, \"live\": false}\n"), std::string::npos) << j;
  // 32 lower-case hex digits of a real digest.
  const size_t at = j.find("\"CheckSum\": \"") + 13;
  const std::string sum = j.substr(at, 32);
  EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(sum, std::string(32, '0'));
  // The closing quote straight after the 32 digits shows that the value is no longer than that.
  EXPECT_EQ(j[at + 32], '"');
}

TEST_F(ToolTest, ChecksumAndScrambleStayAcrossPutUnlessFlagsSayOtherwise) {
  Create("16", {"--flags", "checksum,scramble"});
  // The IDs run from 0 to 19 * 977 = 18563, so neither 5 nor 6, used below, is among them.
  for (int i = 0; i < 20; ++i) Put(std::to_string(i * 977), tooltest::HexData(16, i));
  // Cuts the number out of the JSON text: 11 is the length of the quoted name with its colon and
  // space, and the value ends at the next comma. It runs info anew on each call, so it shows the
  // file as last saved.
  auto flagsOf = [&] {
    Result r = Tavo({"info", db, "--json"});
    size_t at = r.out.find("\"dwFlags\": ");
    return r.out.substr(at + 11, r.out.find(',', at) - at - 11);
  };
  EXPECT_EQ(flagsOf(), "3");
  EXPECT_EQ(Tavo({"verify", db}).out, "ok\n");
  // The body is really scrambled: a record's data is not in the file as is.
  EXPECT_EQ(ReadFileBytes(db).find("\x83\x8a\x91\x98"), std::string::npos);

  Put("5", tooltest::HexData(16, 99));
  EXPECT_EQ(flagsOf(), "3");
  EXPECT_EQ(Tavo({"verify", db}).code, 0);
  EXPECT_EQ(Tavo({"get", db, "5"}).out, tooltest::HexData(16, 99) + "\n");

  // Flags that are given replace the stored ones and are not added to them: 3 becomes 0.
  Result r = Tavo({"put", db, "6", tooltest::HexData(16, 6), "--flags", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(flagsOf(), "0");
  // The 20 records plus IDs 5 and 6 make 22 lines. Each has 18 characters of ID and a space, then
  // 32 hex digits and a newline. The size also shows that the data is still readable after the
  // flags changed.
  EXPECT_EQ(Tavo({"list", db}).out.size(), 22u * (19 + 33));
  r = Tavo({"del", db, "6", "--flags", "checksum"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(flagsOf(), "1");
}

TEST_F(ToolTest, ExportImportRoundTrip) {
  Create("5");
  const std::vector<std::pair<std::string, std::string>> records = {
      {"0", "0000000000"},
      {"0xFFFFFFFFFFFFFFFF", "ffffffffff"},
      {"123456789", "0102030405"},
      {"0x8000000000000001", "a0b1c2d3e4"},
      {"42", "4242424242"}};
  for (auto& [id, data] : records) Put(id, data);
  const std::string out = dir.file("out.txt");
  Result r = Tavo({"export", db, out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = ReadFileBytes(out);
  // A dump is its describing line, then the list.
  const size_t body = text.find('\n') + 1;
  // The describing line carries the settings of the database. With the defaults these are 256
  // clusters of 4096 bytes, which make the 1048576 of max-size.
  EXPECT_EQ(text.substr(0, body),
            "# tavo-dump 1 format=list data-size=5 db-id=0 flags=none clusters=256 "
            "max-size=1048576\n");
  EXPECT_EQ(text.substr(body), Tavo({"list", db}).out);
  EXPECT_EQ(Tavo({"export", db}).out, text);  // stdout
  EXPECT_EQ(Tavo({"export", db, "-"}).out, text);

  const std::string other = dir.file("other.tavo");
  // Created with the same data size and otherwise default settings. The describing line would
  // differ if they did not match, and the exports could not be equal.
  ASSERT_EQ(Tavo({"create", other, "--data-size", "5"}).code, 0);
  r = Tavo({"import", other, out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");  // no progress bar: stderr is not a terminal
  EXPECT_EQ(Tavo({"export", other}).out, text);

  // From stdin: comments, blank lines, CRLF, decimal IDs, upper-case data;
  // with --last-wins, later lines overwrite earlier ones.
  r = Tavo({"import", other, "--last-wins"},
           "# a comment\r\n\r\n  7 AABBCCDDEE\r\n0x7 aabbccddef\n\t\n42 "
           "0000000000\n0x10\t1111111111  \n");
  ASSERT_EQ(r.code, 0) << r.err;
  r = Tavo({"list", other});
  EXPECT_NE(r.out.find("0x0000000000000007 aabbccddef\n"), std::string::npos) << r.out;
  // 42 is 0x2A. The first import stored 4242424242 under it, so this also shows that an import
  // replaces a record already in the database, while ID 7 above is repeated within the input
  // itself.
  EXPECT_NE(r.out.find("0x000000000000002A 0000000000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x0000000000000010 1111111111\n"), std::string::npos) << r.out;
}

// The whole input has to be checked before the first record is stored. In the first two cases a
// good line comes before the bad one, and an import that stored as it read would leave record 2
// behind.
TEST_F(ToolTest, ImportAppliesNothingWhenAnyLineIsBad) {
  Create("2");
  Put("1", "0101");
  const std::string before = ReadFileBytes(db);
  struct Case {
    std::string input;
    std::string line;  // expected error text
  } cases[] = {
      {"2 0202\nnope 0303\n", "tavo: stdin:2: bad ID 'nope'"},
      {"2 0202\n3 03\n",
       "tavo: stdin:2: data has 2 hex digits; records of " + db + " hold 2 bytes"},
      {"\n# c\n2 02zz\n", "tavo: stdin:3: bad data: not a hex digit"},
      {"2 0202 0303\n", "tavo: stdin:1: more than an ID and its data"},
      {"0x 0202\n", "tavo: stdin:1: bad ID '0x'"},
  };
  for (const Case& c : cases) {
    Result r = Tavo({"import", db}, c.input);
    EXPECT_EQ(r.code, 2) << c.input;
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_EQ(r.errLines()[0].rfind(c.line, 0), 0u) << r.err;
    EXPECT_EQ(ReadFileBytes(db), before) << c.input;
  }
  // Exit code 1 means not found: the good line "2 0202" tried above left no record.
  EXPECT_EQ(Tavo({"get", db, "2"}).code, 1);
  // A bad line in a named file is named by file and line.
  testsupport::WriteFileBytes(dir.file("in.txt"), "2 0202\n\n\n4 zz\n");
  Result r = Tavo({"import", db, dir.file("in.txt")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("tavo: " + dir.file("in.txt") + ":4: ", 0), 0u) << r.err;
}

TEST_F(ToolTest, ClearEmptiesAndSavesOneClusterImage) {
  Create("4");
  // Shifting by 58 makes the top byte i * 4, so the ten records lie in ten different clusters, 0
  // to 36. The 64-bit type of i is needed for the shift.
  for (uint64_t i = 0; i < 10; ++i) Put(std::to_string(i << 58), "01020304");
  Result r = Tavo({"clear", db});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tavo({"list", db}).out, "");
  r = Tavo({"info", db, "--json"});
  EXPECT_NE(r.out.find("\"dwClusters\": 1,"), std::string::npos) << r.out;
  // What is left is 80 bytes plus 4 for the single empty cluster, with no record bytes.
  EXPECT_EQ(ReadFileBytes(db).size(), 80u + 4u);
  // The cleared file keeps its size for growth: it opens and grows again.
  Put("0xFF00000000000000", "aaaaaaaa");
  EXPECT_EQ(Tavo({"get", db, "0xFF00000000000000"}).out, "aaaaaaaa\n");
}

// A clock far in the past stamps records that compact then finds old.
int64_t g_clockNs = 0;
// Matches the host's clock callback: it gives the time in nanoseconds through out and returns 0
// for success. The context pointer is not used, since the time comes from g_clockNs.
tERROR OldClock(void*, int64_t* out) {
  *out = g_clockNs;
  return 0;
}

TEST_F(ToolTest, CompactPurgesRecordsOlderThanMaxAge) {
  tooltest::SetToolEnvironment();
  // A day in nanoseconds, 8.64e13. This does not fit in 32 bits, so the factors are long long.
  const int64_t kDay = 86400LL * 1000000000LL;
  const int64_t today = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  tavo::Host host;
  ASSERT_TRUE(host.LoadModule()) << host.lastError();
  dv_host_set_clock(host.get(), OldClock, nullptr);
  // Each record through a new object: an object asks the clock on its
  // first access and then caches the day.
  const uint8_t data[4] = {1, 2, 3, 4};
  // Sets the clock before the object exists, stores one record and saves. The first call makes a
  // new database and the later ones load the file saved before them, so the calls must run in
  // order and just the first may pass true.
  auto stamp = [&](uint64_t id, int64_t daysAgo, bool first) {
    g_clockNs = today - daysAgo * kDay;
    tavo::Database d;
    ASSERT_TRUE(d.Create(host));
    ASSERT_TRUE(d.InitDone());
    ASSERT_TRUE(first ? d.InitNew({.dataSize = 4, .initialSize = 0x10000, .databaseId = 1})
                      : d.Load(db));
    ASSERT_TRUE(d.Put(id, data));
    ASSERT_TRUE(d.Save(db));
  };
  // The records go from oldest to newest, so the clock moves forward from one save to the next.
  stamp(1, 400, true);
  stamp(2, 100, false);
  stamp(3, 10, false);
  dv_host_set_clock(host.get(), nullptr, nullptr);
  Result r = Tavo({"compact", db});  // 180 days
  ASSERT_EQ(r.code, 0) << r.err;
  // Of the ages 400, 100 and 10 days, the first alone is over the default limit of 180.
  EXPECT_EQ(r.out + r.err, "purged 1 record not read or written for 180 days; 2 remain\n");
  EXPECT_EQ(Tavo({"list", db}).out, "0x0000000000000002 01020304\n0x0000000000000003 01020304\n");
  r = Tavo({"compact", db, "--max-age", "30"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With a limit of 30 days the record of 100 days goes and the one of 10 stays. The list command
  // above read both of them, so this also shows that listing does not make a record count as
  // recently used in the file.
  EXPECT_EQ(Tavo({"list", db}).out, "0x0000000000000003 01020304\n");
  // The file keeps its flags as before, plus the compaction the save did.
  r = Tavo({"info", db, "--json"});
  // The database was made without flags, so the value 4 is the compaction bit alone.
  EXPECT_NE(r.out.find("\"dwFlags\": 4,"), std::string::npos) << r.out;
}

TEST_F(ToolTest, VerifyReportsSoundAndDamagedFiles) {
  Create("8", {"--flags", "checksum"});
  // In the last cluster, so the last bytes of the file are a record's.
  for (int i = 0; i < 5; ++i)
    Put(std::to_string(0xFF00000000000000ull + i), tooltest::HexData(8, i));
  Result r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");

  std::string bytes = ReadFileBytes(db);
  bytes[bytes.size() - 6] ^= 0x40;  // inside the last record's data, before its day
  const std::string damaged = dir.file("damaged.tavo");
  // The damaged bytes go to a second file. The sound one stays as it is and is read again for the
  // version case below.
  testsupport::WriteFileBytes(damaged, bytes);
  r = Tavo({"verify", damaged});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("tavo: " + damaged +
                            ": damaged: the checksum does not match the contents; tavo recover " +
                            damaged + " OUT writes what can be read of it (errFAILURE)",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("(errFAILURE)"), std::string::npos);

  // These bytes still carry the flipped bit, so the file is both altered and cut. The missing end
  // is what has to be reported, because the records cannot be read completely.
  testsupport::WriteFileBytes(damaged, bytes.substr(0, bytes.size() - 3));
  r = Tavo({"verify", damaged});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("damaged: file ends inside a record of cluster"), std::string::npos)
      << r.err;

  bytes = ReadFileBytes(db);
  // The version follows the four-byte signature, lowest byte first. Byte 4 is therefore its lowest
  // byte, and 0x00010000 becomes 0x00010002.
  bytes[4] = 2;  // version 0x00010002
  testsupport::WriteFileBytes(damaged, bytes);
  r = Tavo({"verify", damaged});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("(errVERSION_UNSUPPORTED)"), std::string::npos) << r.err;
}

// A check that cannot be made is not damage: with a shared-memory directory
// too small for the private copy verify loads, it says "no room", and the
// file is not called damaged.
TEST_F(ToolTest, VerifyWithoutRoomForItsCopySaysNoRoomNotDamaged) {
  Create("4", {"--size", "4M"});
  Put("0x8000000000000000", "01020304");
  const std::string runtime = dir.file("runtime");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  // Room for the lock objects, not for a region of the file's 4 MiB.
  tooltest::PrivateMount small(runtime, "tmpfs", "size=1m,mode=0700");
  // Mounting needs rights that a build machine may not grant, so without the mount the test is
  // skipped and not failed.
  if (!small.why().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  const std::string before = ReadFileBytes(db);
  // The variable is set for this run alone: the last verify, run without the hook, finds room
  // again.
  Result r = Tavo({"verify", db}, "", [&] { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); });
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tavo: " + db +
                            ": no room: the shared-memory directory or the memory could not hold "
                            "a copy to check: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("No space left on device; the file was not checked ("), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(db), before);
  // With room it checks.
  EXPECT_EQ(Tavo({"verify", db}).out, "ok\n");
}

TEST_F(ToolTest, MaxSizeBoundsGrowthAndDefaultLetsAnyValidFileOpen) {
  // A database created with a 4 MiB area opens without --max-size.
  Create("4", {"--size", "0x400000"});
  Put("1", "01010101");
  EXPECT_EQ(Tavo({"get", db, "1"}).out, "01010101\n");
  // A cap below the file's size cannot hold it.
  Result r = Tavo({"get", db, "1", "--max-size", "0x100000"});
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("tavo: " + db + ": cannot load: ", 0), 0u) << r.err;

  // A small cap makes a full database evict, with a warning; an import
  // does it only when allowed.
  const std::string small = dir.file("small.tavo");
  // A record of 2000 bytes takes 2016 with its ID, day and count, so the single cluster of 4096
  // holds two. The size equals the cap, so the third record cannot be met by growth and forces an
  // eviction.
  ASSERT_EQ(
      Tavo({"create", small, "--data-size", "2000", "--size", "4096", "--max-size", "4096"}).code,
      0);
  std::string input;
  for (int i = 0; i < 3; ++i) input += std::to_string(i) + " " + tooltest::HexData(2000, i) + "\n";
  r = Tavo({"import", small, "--max-size", "4096", "--allow-evict"}, input);
  EXPECT_EQ(r.code, 4) << r.err;  // done, but records were evicted
  EXPECT_NE(r.err.find("at its size limit (4 KiB, given with --max-size)"), std::string::npos)
      << r.err;
  // Both records of the full cluster carry today's day: both go, the new one stays.
  EXPECT_EQ(Tavo({"list", small}).out, "0x0000000000000002 " + tooltest::HexData(2000, 2) + "\n");
}

TEST_F(ToolTest, VerbosityOpensTheTraceWindow) {
  Create("4");
  Put("1", "01020304");
  Result quiet = Tavo({"get", db, "1"});
  EXPECT_EQ(quiet.err, "");
  // -v speaks for the tool, in a user's terms; no module trace.
  Result errors = Tavo({"get", db, "1", "-v"});
  EXPECT_NE(errors.err.find("tavo: loaded " + tavo::CanonicalPath(db)), std::string::npos)
      << errors.err;
  // The two kinds of output are told apart by what follows the name: the module's trace has a tab,
  // the tool's own messages a colon.
  EXPECT_EQ(errors.err.find("tavo\t"), std::string::npos) << errors.err;
  // The option stands before the command here and after it elsewhere; both places are accepted.
  Result all = Tavo({"-vvvv", "get", db, "1"});
  EXPECT_EQ(all.out, "01020304\n");
  EXPECT_NE(all.err.find("tavo\tLoad"), std::string::npos) << all.err;
  Result progress = Tavo({"get", db, "1", "-vvv"});
  EXPECT_NE(progress.err.find("tavo\t"), std::string::npos);
  // Sizes are compared and not texts, so the trace may be reworded as long as the fourth v adds
  // something.
  EXPECT_LT(progress.err.size(), all.err.size());
  // Growth and the save, in a user's terms.
  const std::string small = dir.file("small.tavo");
  ASSERT_EQ(
      Tavo({"create", small, "--data-size", "2000", "--size", "4K", "--max-size", "64K"}).code, 0);
  std::string spread;
  // The IDs differ in their top four bits, 1 to 5, and a cluster holds two records. With 4
  // clusters the top two bits choose, and IDs 1, 2 and 3 would share cluster 0. With 8 the top
  // three bits choose, giving clusters 0, 1, 1, 2 and 2, so growth from 1 stops at 8.
  for (uint64_t i = 1; i <= 5; ++i)
    spread += std::to_string(i << 60) + " " + tooltest::HexData(2000, unsigned(i)) + "\n";
  Result grew = Tavo({"import", small, "-v"}, spread);
  ASSERT_EQ(grew.code, 0) << grew.err;
  EXPECT_NE(grew.err.find("tavo: grew from 1 to 8 clusters\n"), std::string::npos) << grew.err;
  EXPECT_NE(grew.err.find("tavo: saved 5 records to " + tavo::CanonicalPath(small) + " in "),
            std::string::npos)
      << grew.err;
  // Errors pass at -vv: the failing load's own trace is on stderr.
  testsupport::WriteFileBytes(dir.file("junk"), std::string(100, 'x'));
  Result bad = Tavo({"get", dir.file("junk"), "1", "-vv"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_NE(bad.err.find("tavo\tLoad: File signature not recognized. Wrong file name?"),
            std::string::npos)
      << bad.err;
}

TEST_F(ToolTest, HelpAndVersion) {
  Result r = Tavo({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("tavo ", 0), 0u) << r.out;
  r = Tavo({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* c : {"create", "put", "get", "del", "list", "export", "import", "info", "verify",
                        "compact", "clear", "shell"})
    EXPECT_NE(r.out.find(c), std::string::npos) << c;
  r = Tavo({"put", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--text"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--flags"), std::string::npos) << r.out;
  // Without arguments the usage goes to stderr with the code for a bad command line, while --help
  // prints to stdout and succeeds.
  r = Tavo({});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage: tavo COMMAND FILE"), std::string::npos) << r.err;
}

TEST_F(ToolTest, OneFileNamedTwoWaysIsOneDatabase) {
  Create("4");
  Put("1", "01020304");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  // The link points back to the directory that holds it, so link/db.tavo and db.tavo are one file.
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  // The client canonicalises as the tool does.
  EXPECT_EQ(tavo::CanonicalPath(dir.file("link") + "/db.tavo"), tavo::CanonicalPath(db));
  EXPECT_EQ(tavo::CanonicalPath(dir.file("sub") + "/../db.tavo"), tavo::CanonicalPath(db));
  EXPECT_EQ(Tavo({"get", dir.file("link") + "/db.tavo", "1"}).out, "01020304\n");
}

}  // namespace

namespace {

TEST_F(ToolTest, InfoWatchShowsTheReportAgainUntilStopped) {
  Create("4");
  Put("1", "01020304");
  // Stopped by a signal after a little more than two rounds of one second.
  Result r = Tavo({"info", db, "--watch", "1"}, "", [] { alarm(2); });
  EXPECT_EQ(r.code, 128 + SIGALRM);
  size_t shown = 0;
  // Moving on by one character after a match keeps find from returning the same place again.
  for (size_t at = 0; (at = r.out.find("records            1\n", at)) != std::string::npos; ++at)
    ++shown;
  EXPECT_GE(shown, 2u) << r.out;
  EXPECT_EQ(Tavo({"info", db, "--watch", "0"}).code, 2);
}

}  // namespace

namespace {

// A program's live database that was never saved: info and verify answer
// from the region, as get and list do.
TEST(LiveOnly, InfoAndVerifyWorkOnALiveDatabaseWithoutAFile) {
  ScratchDir dir;
  const std::string db = dir.file("never-saved.tavo");
  tooltest::SetToolEnvironment();
  tavo::Host host;
  ASSERT_TRUE(host.LoadModule()) << host.lastError();
  tavo::Database d;
  ASSERT_TRUE(d.Create(host));
  // Names the database without making a file. Save is not called in this test, so the path stays
  // without a file and the tool can find the data only through the live database.
  ASSERT_TRUE(d.SetFileName(db));
  ASSERT_TRUE(d.InitDone());
  ASSERT_TRUE(d.InitNew({.dataSize = 4, .initialSize = 0x10000, .databaseId = 9}));
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(d.Put(0x1234567890ABCDEFull, data));
  // The object d has to stay open through the runs of the tool, since the record exists nowhere
  // but in its region.
  EXPECT_EQ(Tavo({"get", db, "0x1234567890ABCDEF"}).out, "01020304\n");
  Result r = Tavo({"info", db});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(none yet: the live database was never saved)"), std::string::npos)
      << r.out;
  // The count carries the label "live records" here, where the report on a saved file that is not
  // live says "records".
  EXPECT_NE(r.out.find("live records       1\n"), std::string::npos) << r.out;
  r = Tavo({"verify", db});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
