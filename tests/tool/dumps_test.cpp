// Dumps describe their database: export, then import into a missing FILE,
// gives back every record and the shape, in each format; duplicates and
// mismatched shapes are refused by line.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;
using tooltest::Result;
using tooltest::Tavo;

// The value of a numeric or string field of info --json.
std::string Field(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\": ");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + name.size() + 4;
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// Each test gets its own scratch directory and a freshly filled source.tavo with 8-byte records.
// The five puts cover what a dump could spoil: padded text, raw bytes, CSV punctuation, a record
// of zeros and IDs with the top bit set.
class Dumps : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.file("source.tavo");
    ASSERT_EQ(Tavo({"create", source, "--data-size", "8", "--db-id", "7", "--size", "64K",
                    "--max-size", "2M", "--flags", "checksum,scramble"})
                  .code,
              0);
    // Text, binary, a text with a comma and quotes, NULs only, top bit set.
    for (const std::vector<std::string>& put : {std::vector<std::string>{"1", "hello", "--text"},
                                                {"0xFF00000000000000", "0001020304050607"},
                                                {"--key", "k", "a,\"b\"", "--text"},
                                                {"42", "0000000000000000"},
                                                {"0x8000000000000000", "ffffffffffffffff"}}) {
      // Each entry holds what follows "put FILE": an ID and data, or --key with its text and data,
      // then --text where the data is not hex.
      std::vector<std::string> args = {"put", source};
      args.insert(args.end(), put.begin(), put.end());
      Result r = Tavo(args);
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }
  ScratchDir dir;
  std::string source;
};

// The hex list output and the info fields of the source are the baseline. Each format and text
// mode then goes through export, import and a second export, so a loss on the writing or the
// reading side shows up as a difference.
TEST_F(Dumps, ExportThenImportIntoAMissingFileGivesBackRecordsAndShape) {
  const std::string records = Tavo({"list", source}).out;
  const std::string shape = Tavo({"info", source, "--json"}).out;
  for (const char* format : {"list", "jsonl", "csv"}) {
    for (bool text : {false, true}) {
      if (text && std::string(format) == "list") continue;  // hex only: --text is refused
      SCOPED_TRACE(std::string(format) + (text ? " --text" : ""));
      // Dump and copy names differ for each format and text mode, so each import really meets a
      // missing file and has to take the shape from the dump's header.
      const std::string dump = dir.file(std::string("dump.") + format + (text ? ".text" : ""));
      std::vector<std::string> args = {"export", source, dump, "--format", format};
      if (text) args.push_back("--text");
      Result r = Tavo(args);
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string copy = dir.file(std::string("copy-") + format + (text ? "-text" : ""));
      r = Tavo({"import", copy, dump});  // the format is read from the dump itself
      ASSERT_EQ(r.code, 0) << r.err << ReadFileBytes(dump);
      EXPECT_EQ(Tavo({"list", copy}).out, records);
      const std::string got = Tavo({"info", copy, "--json"}).out;
      // Only fields that describe the shape are compared, by name, rather than the whole info
      // output of two different files.
      for (const char* f : {"dwClusters", "dwRecordDataSize", "dwDatabaseId", "dwFlags",
                            "dwRecordSize", "RecordsPerCluster"})
        EXPECT_EQ(Field(got, f), Field(shape, f)) << f;
      // What the tool writes, it reads back: the import of an export is
      // the same dump again.
      args[1] = copy, args[2] = dump + ".again";
      ASSERT_EQ(Tavo(args).code, 0);
      EXPECT_EQ(ReadFileBytes(dump + ".again"), ReadFileBytes(dump));
    }
  }
  // The first line describes the database.
  Result r = Tavo({"export", source, "--format", "jsonl"});
  // 64K is 16 clusters of 4096 bytes, and 2M is 2 * 1024 * 1024 = 2097152. Both must appear in the
  // header, as an import into a missing file has no other source for them.
  EXPECT_EQ(
      r.out.substr(0, r.out.find('\n')),
      "{\"tavo_dump\": 1, \"format\": \"jsonl\", \"data_size\": 8, \"db_id\": 7, "
      "\"flags\": \"checksum,scramble\", \"clusters\": 16, \"max_size\": 2097152}");  // as created
  // "hello" fills five of the eight bytes; the text form leaves out the NULs after it.
  r = Tavo({"list", source, "--format", "jsonl", "--text"});
  EXPECT_NE(r.out.find("{\"id\": \"0x0000000000000001\", \"text\": \"hello\"}\n"),
            std::string::npos)
      << r.out;
  // ID 42 is 0x2A. Its record is all NULs, and even with --text it is written as hex under "data",
  // so a reader gets the full eight bytes back.
  EXPECT_NE(r.out.find("{\"id\": \"0x000000000000002A\", \"data\": \"0000000000000000\"}\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Dumps, RefusedInputsNameTheirLinesAndChangeNothing) {
  const std::string other = dir.file("other.tavo");
  // Four-byte records, against eight in the source, make the source's own export the mismatched
  // dump below.
  ASSERT_EQ(Tavo({"create", other, "--data-size", "4"}).code, 0);
  const std::string before = ReadFileBytes(other);
  // what labels a failure, file is the import target, input goes to stdin, and line is the start
  // of the expected message. In the bad JSON case the input line has 26 characters, so the missing
  // quote is noticed at column 27.
  const struct {
    const char* what;
    std::string file, input;
    std::string line;
  } cases[] = {
      {"duplicate ID", other, "1 01020304\n2 01020304\n0x1 aabbccdd\n",
       "tavo: stdin:3: ID 0x0000000000000001 is also on line 1 (--last-wins keeps the last)"},
      {"duplicate key", other,
       "{\"key\": \"a\", \"data\": \"01020304\"}\n{\"key\": \"a\", \"text\": \"x\"}\n",
       "tavo: stdin:2: ID "},
      {"other data size", other, Tavo({"export", source}).out,
       "tavo: stdin: the dump's records hold 8 bytes; records of " + other + " hold 4"},
      {"no header for a missing file", dir.file("missing.tavo"), "1 01020304\n",
       "tavo: stdin: " + dir.file("missing.tavo") +
           " does not exist, and the input has no dump "
           "header line"},
      {"bad csv row", other, "id,data\n1,01020304\n2\n",
       "tavo: stdin:3: 1 fields; the column row has 2"},
      {"bad json", other, "{\"id\": 1, \"data\": \"0102030\n",
       "tavo: stdin:1: not valid JSON: column 27"},
      {"newer dump", dir.file("missing.tavo"), "# tavo-dump 9 data-size=4\n",
       "tavo: stdin:1: dump format version 9 is not one this tool reads (1)"},
      {"text too long", other, "id,text\n1,hello\n",
       "tavo: stdin:2: text of 5 bytes is longer than the 4 bytes of a record"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"import", c.file};
    Result r = Tavo(args, c.input);
    EXPECT_EQ(r.code, 2) << c.what << "\n" << r.err;
    ASSERT_EQ(r.errLines().size(), 1u) << c.what << "\n" << r.err;
    // rfind with position 0 matches only at the start, so this is a prefix test: the rest of the
    // message, such as the hashed ID of a duplicate key, is left open.
    EXPECT_EQ(r.errLines()[0].rfind(c.line, 0), 0u) << c.what << "\n" << r.err;
    EXPECT_EQ(ReadFileBytes(other), before) << c.what;
  }
  // Two cases import into missing.tavo; a refusal must not leave a half-made database behind.
  EXPECT_EQ(ReadFileBytes(dir.file("missing.tavo")), "");
  // --last-wins takes the later line.
  Result r = Tavo({"import", other, "--last-wins"}, "1 01020304\n0x1 aabbccdd\n");
  // 1 and 0x1 are the same ID, so without --last-wins this input would be refused like the first
  // case above.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tavo({"get", other, "1"}).out, "aabbccdd\n");
}

// Covers the ways data enters and leaves a record of six bytes. Hex and binary data must fill the
// record exactly, while text may be shorter.
TEST(Values, TextRawStdinAndFileForms) {
  ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(Tavo({"create", db, "--data-size", "6"}).code, 0);
  // Binary data from stdin and from a file, exactly the data size.
  const std::string binary("\x00\xff\n\r\x01\x80", 6);
  // "-" takes the data from stdin. The bytes include NUL, CR, LF and 0xff, so any text handling on
  // the way would change them.
  Result r = Tavo({"put", db, "1", "-"}, binary);
  ASSERT_EQ(r.code, 0) << r.err;
  // --raw writes the six bytes alone; the hex and text forms below end with a newline.
  EXPECT_EQ(Tavo({"get", db, "1", "--raw"}).out, binary);
  WriteFileBytes(dir.file("bytes"), "abcdef");
  r = Tavo({"put", db, "2", "--from-file", dir.file("bytes")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Tavo({"get", db, "2"}).out, "616263646566\n");
  EXPECT_EQ(Tavo({"get", db, "2", "--text"}).out, "abcdef\n");
  r = Tavo({"put", db, "3", "-", "--text"}, "hi");
  ASSERT_EQ(r.code, 0) << r.err;
  // Only "hi" comes back, without the four bytes that fill up the record.
  EXPECT_EQ(Tavo({"get", db, "3", "--text"}).out, "hi\n");
  EXPECT_EQ(Tavo({"get", db, "3", "--json", "--text"}).out,
            "{\"id\": \"0x0000000000000003\", \"text\": \"hi\"}\n");
  // Wrong sizes and non-text are refused in words.
  r = Tavo({"put", db, "4", "-"}, "short");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("stdin has 5 bytes; records of this database hold 6 bytes"),
            std::string::npos)
      << r.err;
  // Record 1 still holds the binary bytes. Asking for them as text gives exit code 3, while the
  // wrong input size above gives 2.
  r = Tavo({"get", db, "1", "--text"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("is not text"), std::string::npos) << r.err;
  EXPECT_EQ(Tavo({"put", db, "4", "00", "--from-file", dir.file("bytes")}).code, 2);
}

TEST(Sizes, SuffixesAndShapesThatCannotWork) {
  ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  Result r = Tavo({"create", db, "--data-size", "4", "--size", "64K", "--max-size", "1G"});
  ASSERT_EQ(r.code, 0) << r.err;
  // 64 KiB / 4096 bytes = 16 clusters; the larger --max-size does not change the starting count.
  EXPECT_NE(Tavo({"info", db}).out.find("(16 clusters of "), std::string::npos);
  // args are added to "create FILE" and line is the start of the error. A record takes 16 bytes
  // besides its data, so 4077 gives 4093; the largest size, 4076, gives 4092 and leaves 4 bytes of
  // the cluster.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } refused[] = {
      {{"--size", "1M", "--max-size", "64K"},
       "tavo: --max-size 64 KiB is below the 1 MiB of clusters that --size 1M asks for"},
      {{"--data-size", "4077"},
       "tavo: --data-size 4077: a record of 4093 bytes does not fit a cluster of 4096 bytes; the "
       "largest data size is 4076"},
      {{"--size", "4G"}, "tavo: bad --size '4G'"},
      {{"--size", "0x10K"}, "tavo: bad --size '0x10K'"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"create", dir.file("x.tavo")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // create gets a valid --data-size unless the case tests that option itself, so the refusal can
    // only come from the option under test.
    if (c.args[0] != "--data-size") args.insert(args.end(), {"--data-size", "4"});
    r = Tavo(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: tavo create"), std::string::npos) << r.err;
  }
  // The help must name the same limit as the error message above.
  EXPECT_NE(Tavo({"create", "--help"}).out.find("4076"), std::string::npos);
}

}  // namespace
