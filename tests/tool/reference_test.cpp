// The tool's reference beside --help: the man page built from it, and the
// bash completion of commands, options and option values.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_support.h"

namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// What bash completes for the words of a command line, the last one
// being completed.
std::string Complete(const std::string& words) {
  return Output("bash -c 'source " TAVO_SOURCE_DIR
                "/tools/tavo/completions/tavo.bash; COMP_WORDS=(" +
                words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tavo; echo ${COMPREPLY[@]}'");
}

TEST(Reference, BashCompletesCommandsOptionsAndValues) {
  EXPECT_EQ(Complete("tavo im"), "import\n");
  EXPECT_EQ(Complete("tavo c"), "create compact clear\n");
  EXPECT_EQ(Complete("tavo get db.tavo --r"), "--raw\n");
  EXPECT_EQ(Complete("tavo export db.tavo --format j"), "jsonl\n");
  EXPECT_EQ(Complete("tavo import db.tavo --l"), "--last-wins\n");
}

TEST(Reference, TheManPageIsBuiltFromTheHelp) {
  std::string tool = TAVO_TOOL_PATH;
  const std::string build = tool.substr(0, tool.size() - std::string("/bin/tavo").size());
  const std::string man = testsupport::ReadFileBytes(build + "/tools/tavo/tavo.1");
  if (man.empty() && Output("command -v help2man").empty()) GTEST_SKIP() << "no help2man";
  EXPECT_NE(man.find(".TH TAVO \"1\""), std::string::npos);
  EXPECT_NE(man.find("IDs must be spread over all 64 bits"), std::string::npos);
  EXPECT_NE(man.find(".SH \"EXIT STATUS\""), std::string::npos);
}

}  // namespace
