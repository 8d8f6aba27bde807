// The installed package as the README describes it: its recipes (CMake,
// pkg-config, C, Python) are taken from README.md and run as they stand
// against a fresh install into a temporary prefix and then a moved copy of
// it; all four programs read and write one database, which the installed
// tool then lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

using testsupport::ScratchDir;

// The build tree under test: TAVO_TOOL_PATH is BUILD/bin/tavo.
std::string BuildDir() {
  std::string tool = TAVO_TOOL_PATH;
  return tool.substr(0, tool.size() - std::string("/bin/tavo").size());
}

struct Outcome {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Runs a shell script in 'dir' with PREFIX set and nothing else that would
// steer the recipes: no module, package or library paths of our own.
Outcome Shell(const std::string& dir, const std::string& prefix, const std::string& script) {
  const std::string file = dir + "/.script.sh";
  testsupport::WriteFileBytes(file, script);
  const std::string cmd = "cd '" + dir +
                          "' && env -u TAVO_MODULE -u TAVO_DB_LIBRARY -u PYTHONPATH" +
                          " -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH PREFIX='" + prefix +
                          "' bash -euo pipefail .script.sh 2>&1";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The fenced blocks of README.md that follow a "<!-- install-test: NAME -->"
// line, in the order they stand.
std::vector<std::pair<std::string, std::string>> Recipes() {
  const std::string readme = testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/README.md");
  const std::string mark = "<!-- install-test: ";
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = readme.find(mark); at != std::string::npos; at = readme.find(mark, at + 1)) {
    const size_t nameEnd = readme.find(" -->\n", at);
    const size_t fence = nameEnd + 5;
    const size_t body = readme.find('\n', fence) + 1;
    const size_t close = readme.find("\n```\n", body - 1);
    if (nameEnd == std::string::npos || readme.compare(fence, 3, "```") != 0 ||
        close == std::string::npos)
      break;
    out.emplace_back(readme.substr(at + mark.size(), nameEnd - at - mark.size()),
                     readme.substr(body, close + 1 - body));
  }
  return out;
}

// One line per record, as all four programs print them, in ID order.
std::string Listing(const std::vector<std::string>& names) {
  // ID = the first 8 bytes of md5(name), little-endian (from md5sum).
  const std::vector<std::pair<std::string, std::string>> all = {
      {"0x37B7379DF0088A4A", "c"},
      {"0x5B515884DBEA2C27", "cmake"},
      {"0x6BD2BD4743EBEE23", "python"},
      {"0x7121855F874E4E8F", "pkg-config"},
  };
  std::string text;
  for (const auto& [id, name] : all)
    for (const std::string& n : names)
      if (n == name) text += id + " " + name + "\n";
  return text;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = root_.file("prefix");
    Outcome r =
        Shell(root_.path(), prefix_, "cmake --install '" + BuildDir() + "' --prefix \"$PREFIX\"");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  ScratchDir root_;
  std::string prefix_;
};

TEST_F(Installed, ToolFindsItsModuleInTheRelocatedPrefix) {
  ScratchDir work;
  const std::string db = work.file("db.tavo");
  const std::string tool = "\"$PREFIX/bin/tavo\"";
  Outcome r = Shell(work.path(), prefix_,
                    tool + " create db.tavo --data-size 2\n" + tool + " put db.tavo 9 beef\n" +
                        tool + " list db.tavo\n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "0x0000000000000009 beef\n");
}

// The API reference goes with the headers it describes, opening on its main page.
// bash-completion finds the completion under a prefix of the user's own
// once that prefix's share is on XDG_DATA_DIRS, as the README says, and
// not without it; the completion then answers.
TEST_F(Installed, BashCompletionIsFoundUnderTheInstallPrefix) {
  const std::string loader = "/usr/share/bash-completion/bash_completion";
  ASSERT_EQ(access(loader.c_str(), R_OK), 0) << loader << ": bash-completion is not installed";
  for (const bool onPath : {true, false}) {
    SCOPED_TRACE(onPath ? "with the prefix on XDG_DATA_DIRS" : "without");
    ScratchDir work;
    std::string script;
    // (Newer bash-completion also looks beside a command found on PATH:
    // the case without leaves PATH alone.)
    if (onPath)
      script += "export XDG_DATA_DIRS=\"$PREFIX/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\"\n"
                "PATH=\"$PREFIX/bin:$PATH\"\n";
    script +=
        "source " + loader + "\n"
        // bash-completion 2.12 renamed its loader.
        "if declare -F _comp_load >/dev/null; then load=_comp_load; else load=__load_completion; fi\n"
        "if ! \"$load\" tavo; then echo 'no completion found'; exit 0; fi\n"
        "fn=$(complete -p tavo | sed -E 's/.* -F ([^ ]+) .*/\\1/')\n"
        "COMP_WORDS=(tavo re); COMP_CWORD=1; COMP_LINE='tavo re'; COMP_POINT=7\n"
        "\"$fn\" tavo re tavo\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    Outcome r = Shell(work.path(), prefix_, script);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, onPath ? "resize\nrecover\n" : "no completion found\n");
  }
}

TEST_F(Installed, ApiReferenceIsInstalled) {
  const std::string index = testsupport::ReadFileBytes(prefix_ + "/share/doc/tavo/html/index.html");
  EXPECT_NE(index.find("Tavo API reference"), std::string::npos) << "no main page installed";
}

TEST_F(Installed, ReadmeRecipesShareOneDatabaseInAFreshAndAMovedPrefix) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an outside program would need the sanitizer runtime loaded first";
#endif
  const auto recipes = Recipes();
  std::vector<std::pair<std::string, std::string>> files, runs;
  for (const auto& [name, body] : recipes)
    (name.rfind("run ", 0) == 0 ? runs : files).emplace_back(name, body);
  std::vector<std::string> runNames;
  for (const auto& r : runs) runNames.push_back(r.first.substr(4));
  ASSERT_EQ(runNames, (std::vector<std::string>{"cmake", "pkg-config", "c", "python"}));
  // The programs the README shows are the examples the build runs.
  for (const auto& [name, body] : files)
    if (name != "CMakeLists.txt") {
      EXPECT_EQ(body, testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/examples/" + name)) << name;
    }

  const std::string moved = root_.file("elsewhere");
  for (const std::string& prefix : {prefix_, moved}) {
    if (prefix == moved) {
      ASSERT_EQ(std::rename(prefix_.c_str(), moved.c_str()), 0);
    }
    ScratchDir work;
    for (const auto& [name, body] : files) testsupport::WriteFileBytes(work.file(name), body);
    std::vector<std::string> done;
    for (const auto& [name, script] : runs) {
      done.push_back(name.substr(4));
      Outcome r = Shell(work.path(), prefix, script);
      ASSERT_EQ(r.code, 0) << prefix << ": " << name << ":\n" << r.out;
      // Each program lists what all before it wrote, its own record last in
      // its output only by ID order.
      const std::string listing = Listing(done);
      ASSERT_GE(r.out.size(), listing.size()) << name << ":\n" << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - listing.size()), listing) << prefix << ": " << name;
    }
    Outcome r = Shell(work.path(), prefix, "\"$PREFIX/bin/tavo\" list shared.tavo");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
  }
}

}  // namespace
