// Inputs as users bring them: CSV with line breaks and quotes both ways, a
// byte order mark, JSON errors in plain words, conflicting fields and
// options refused, the empty text and the empty key, compact's count and
// create's rounding said.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using tooltest::Result;
using tooltest::Tavo;

// Each test starts with an empty database of 16-byte records in its own directory. Texts used here
// must fit 16 bytes, and hex data takes 32 digits.
class InputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("db.tavo");
    ASSERT_EQ(Tavo({"create", db, "--data-size", "16"}).code, 0);
  }
  ScratchDir dir;
  std::string db;
};

// The texts hold what CSV has to quote: LF, CRLF, a comma and quotes. They must survive an export
// and an import into a new file.
TEST_F(InputsTest, CsvTextWithLineBreaksAndQuotesRoundTrips) {
  ASSERT_EQ(Tavo({"put", db, "--key", "a", "--text", "two\nlines \"q\""}).code, 0);
  ASSERT_EQ(Tavo({"put", db, "--key", "b", "--text", "crlf\r\nx,y"}).code, 0);
  Result r = Tavo({"export", db, "--format", "csv", "--text"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Inside a quoted field each quote is doubled, so "q" becomes ""q"" and the field's own closing
  // quote makes three in a row.
  EXPECT_NE(r.out.find(",\"two\nlines \"\"q\"\"\"\n"), std::string::npos) << r.out;
  const std::string copy = dir.file("copy.tavo");
  r = Tavo({"import", copy}, r.out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tavo({"get", copy, "--key", "a", "--text"}).out, "two\nlines \"q\"\n");
  // The hex lists are compared as well, which shows a CR lost from the CRLF text.
  EXPECT_EQ(Tavo({"list", copy}).out, Tavo({"list", db}).out);
  // A quote left open to the end is a plain error.
  r = Tavo({"import", db}, "id,text\n1,\"open\nstill open\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("unterminated quoted field"), std::string::npos) << r.err;
}

TEST_F(InputsTest, ABomIsIgnoredAndJsonErrorsArePlainWords) {
  // The three leading bytes are the UTF-8 byte order mark. Taken as part of the first column name,
  // they would keep "id" from being recognised.
  Result r = Tavo({"import", db}, "\xEF\xBB\xBFid,data\n1,000102030405060708090a0b0c0d0e0f\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tavo({"get", db, "1"}).out, "000102030405060708090a0b0c0d0e0f\n");
  // Columns count from 1. The first input has 23 characters, so its missing quote is reported at
  // 24; in the second, the unexpected "data" ends at column 15.
  const struct {
    std::string input, line;
  } cases[] = {
      {"{\"id\": 2, \"data\": \"0102\n",
       "tavo: stdin:1: not valid JSON: column 24, while parsing value: invalid string: missing "
       "closing quote; last read: '\"0102'"},
      {"{\"id\": 2 \"data\": \"00\"}\n",
       "tavo: stdin:1: not valid JSON: column 15, while parsing object: unexpected string "
       "literal; expected '}'"},
      {"{\"id\": 2, \"data\": \"000102030405060708090a0b0c0d0e0f\", \"text\": \"x\"}\n",
       "tavo: stdin:1: both \"data\" and \"text\" are given; a record takes one of them"},
      {"id,data,text\n2,000102030405060708090a0b0c0d0e0f,x\n",
       "tavo: stdin:2: both data and text are given; a record takes one of them"},
      {"{\"tavo_dump\": 1, \"data_size\": \"16\"}\n",
       "tavo: stdin:1: dump header: tavo_dump, data_size, db_id, clusters and max_size are "
       "unsigned numbers, flags a string"},
  };
  // Taken after the import above, so the check after the loop also proves that record 1 survives
  // the refused inputs.
  const std::string before = ReadFileBytes(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    r = Tavo({"import", db}, c.input);
    EXPECT_EQ(r.code, 2);
    // The whole of stderr is compared, not just its start, so extra text or a second line fails
    // too.
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos);
  }
  EXPECT_EQ(ReadFileBytes(db), before);
}

TEST_F(InputsTest, OptionsThatDoNothingOrDisagreeAreRefused) {
  // The first three ask for --text where the output is the hex-only list format, by default or by
  // name. The last gives compact two different ages.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", db, "--text"},
        std::vector<std::string>{"export", db, "--text"},
        std::vector<std::string>{"list", db, "--format", "list", "--text"},
        std::vector<std::string>{"compact", db, "30", "--max-age", "60"}}) {
    Result r = Tavo(args);
    EXPECT_EQ(r.code, 2) << args[0] << r.err;
  }
  // Said once and the same twice is fine.
  Result r = Tavo({"compact", db, "30", "--max-age", "30"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tavo({"list", db, "--format", "jsonl", "--text"}).code, 0);
  // --flags scramble alone hides nothing, and says so.
  r = Tavo({"put", db, "--key", "s", "--text", "secret", "--flags", "scramble"});
  // The put succeeds with a warning only, and the text can be read in the file's bytes.
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("scramble without checksum hides nothing"), std::string::npos) << r.err;
  EXPECT_NE(ReadFileBytes(db).find("secret"), std::string::npos);  // as it says
  r = Tavo({"put", db, "--key", "s", "--text", "secret", "--flags", "checksum,scramble"});
  EXPECT_EQ(r.err, "");
  // The second put uses the same key, so this also shows that the readable bytes of the first one
  // are gone from the file.
  EXPECT_EQ(ReadFileBytes(db).find("secret"), std::string::npos);
}

// An empty argument is a value, not a missing one: the empty key has an ID of its own, and the
// empty text is a record of zeros.
TEST_F(InputsTest, EmptyTextAndEmptyKeyWorkLikeAnyOther) {
  ASSERT_EQ(Tavo({"put", db, "--key", "", "--text", ""}).code, 0);
  Result r = Tavo({"get", db, "--key", "", "--text"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
  // tavo id prints 18 characters and a newline; cutting the newline off gives an ID that get
  // accepts, and it finds the record stored under the empty key. 32 zeros are its 16 bytes in hex.
  EXPECT_EQ(Tavo({"get", db, Tavo({"id", ""}).out.substr(0, 18)}).out, std::string(32, '0') + "\n");
  EXPECT_EQ(Tavo({"del", db, "--key", ""}).code, 0);
  EXPECT_EQ(Tavo({"get", db, "--key", ""}).code, 1);
}

TEST_F(InputsTest, CompactSaysWhatItPurgedAndCreateHowItRounded) {
  ASSERT_EQ(Tavo({"put", db, "--key", "a", "--text", "a"}).code, 0);
  // The bare number is an age in days. The record was written a moment ago, so nothing is old
  // enough to purge and one remains.
  Result r = Tavo({"compact", db, "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "purged 0 records not read or written for 1 day; 1 remain\n");
  const std::string other = dir.file("other.tavo");
  // 3 MiB would be 768 clusters of 4096 bytes. The count is rounded down to the power of two
  // below, 512, which is 2 MiB.
  r = Tavo({"create", other, "--data-size", "4", "--size", "3M"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("--size 3M is not a power-of-two number of"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("starts with 2 MiB of clusters (512 clusters)"), std::string::npos) << r.err;
  // 2M is exactly 512 clusters, so nothing is rounded and stderr stays empty.
  EXPECT_EQ(Tavo({"create", dir.file("exact.tavo"), "--data-size", "4", "--size", "2M"}).err, "");
}

}  // namespace
