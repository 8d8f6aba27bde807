// The test runner itself: a tool process that never ends fails the test
// that ran it, named with its threads, instead of hanging the suite.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

TEST(ToolRunner, AHungCommandIsKilledAndNamedWithWhatItsThreadsDo) {
  testsupport::ScopedEnv bound("TAVO_TEST_HANG_SECONDS", "1");
  tooltest::Result r;
  // Stopped before it starts: it never exits by itself.
  EXPECT_NONFATAL_FAILURE(r = tooltest::Tavo({"list", "none.tavo"}, "", [] { raise(SIGSTOP); }),
                          "tavo list none.tavo (pid ");
  EXPECT_EQ(r.code, 128 + SIGKILL);
  EXPECT_NE(r.err.find("hung: still running after 1 s; killed. Its threads:\nthread "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(") T wchan"), std::string::npos) << r.err;  // stopped
}

}  // namespace
