// The README shows what the repository really has: the embedding example
// as CI builds it, the scripts of its quick start, and every example of the
// tool's section, run as it stands and compared with what it shows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "support/test_support.h"
#include "tool_runner.h"

namespace {

TEST(Readme, ShowsTheBuiltExampleVerbatimAndExistingScripts) {
  const std::string readme = testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/README.md");
  const std::string example = testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/examples/embed.cpp");
  ASSERT_FALSE(example.empty());
  EXPECT_NE(readme.find("```cpp\n" + example + "```\n"), std::string::npos)
      << "README.md must show examples/embed.cpp as it is";
  for (const char* script : {"scripts/demo.sh", "scripts/test.sh"}) {
    EXPECT_NE(readme.find(script), std::string::npos) << script;
    struct stat st;
    EXPECT_EQ(stat((std::string(TAVO_SOURCE_DIR "/") + script).c_str(), &st), 0) << script;
  }
}

struct Example {
  std::string command;  // after "$ "
  std::string output;   // the lines shown under it, stdout and stderr as they come
};

// The "$ " lines of the ```sh blocks of the tool's section, in order.
std::vector<Example> ToolExamples(const std::string& readme) {
  const size_t from = readme.find("## The `tavo` tool");
  const size_t to = readme.find("\n## ", from + 1);
  std::istringstream in(readme.substr(from, to - from));
  std::vector<Example> examples;
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock && line == "```sh";
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("$ ", 0) == 0)
      examples.push_back({line.substr(2), ""});
    else if (!examples.empty())
      examples.back().output += line + "\n";
  }
  return examples;
}

TEST(Readme, EveryToolExampleRunsAsShown) {
  const std::vector<Example> examples =
      ToolExamples(testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/README.md"));
  ASSERT_GE(examples.size(), 20u);
  testsupport::ScratchDir dir;
  tooltest::SetToolEnvironment();
  std::string bin = TAVO_TOOL_PATH;
  bin.resize(bin.rfind('/'));
  for (const Example& e : examples) {
    const std::string cmd =
        "cd '" + dir.path() + "' && PATH='" + bin + "':\"$PATH\" && (" + e.command + ") 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, e.output) << "$ " << e.command;
  }
}

// The commands tavo --help lists, each named in the man page's commands
// and in both completions.
TEST(Readme, TheManPageAndTheCompletionsNameEveryCommand) {
  const tooltest::Result help = tooltest::Tavo({"--help"});
  std::vector<std::string> commands;
  std::istringstream in(help.out.substr(help.out.find("Subcommands:")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("  ", 0) == 0)
    commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  ASSERT_GE(commands.size(), 15u) << help.out;
  const std::string bash =
      testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/tools/tavo/completions/tavo.bash");
  const std::string zsh =
      testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/tools/tavo/completions/_tavo");
  const std::string man = testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/tools/tavo/tavo.h2m");
  const size_t commandsLine = bash.find("local commands=\"");
  ASSERT_NE(commandsLine, std::string::npos);
  const std::string bashList =
      " " + bash.substr(commandsLine + 16, bash.find('"', commandsLine + 16) - commandsLine - 16) +
      " ";
  for (const std::string& c : commands) {
    EXPECT_NE(bashList.find(" " + c + " "), std::string::npos) << c;
    EXPECT_NE(zsh.find("'" + c + ":"), std::string::npos) << c;
    EXPECT_NE(man.find(".B " + c + " "), std::string::npos) << c;
  }
}

}  // namespace
