// The README shows what the repository really has: the embedding example
// as CI builds it, and the scripts of its quick start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_support.h"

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

}  // namespace
