// The installed package: the tool finds its module in a relocated prefix,
// and an outside program builds against it with find_package(Tavo) and
// with pkg-config.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tool_runner.h"

namespace {

using testsupport::ScratchDir;

// The build tree the tool under test lives in: TAVO_TOOL_PATH is BUILD/bin/tavo.
std::string BuildDir() {
  std::string tool = TAVO_TOOL_PATH;
  // Cuts exactly the nine characters of "/bin/tavo", so "/b/bin/tavo" gives "/b"; the path must
  // end in that tail.
  return tool.substr(0, tool.size() - std::string("/bin/tavo").size());
}

// Returns the raw status of std::system, which callers only compare with 0. The parentheses put a
// whole "a && b" command under the redirection, so the log holds the output of both halves.
int Shell(const std::string& command, const std::string& log) {
  return std::system(("(" + command + ") >" + log + " 2>&1").c_str());
}

// Runs an installed program with a clean environment: no TAVO_MODULE.
tooltest::Result RunInstalled(const std::string& program, const std::vector<std::string>& args) {
  // The program text goes in unquoted, so a caller can put a TAVO_MODULE=... assignment before it:
  // env first unsets the inherited value, then sets that one. Arguments are single-quoted and must
  // not contain a single quote themselves.
  std::string cmd = "env -u TAVO_MODULE " + program;
  for (const auto& a : args) cmd += " '" + a + "'";
  tooltest::Result r;
  // With stderr merged into the output, an exact match on r.out also shows that no error text was
  // printed.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new ScratchDir;
    // Installed once for the whole suite. The result is only recorded here; SetUp asserts it, so
    // after a failed install each test stops before its body and shows the log.
    installed_ = Shell("cmake --install '" + BuildDir() + "' --prefix '" + prefix_->path() + "'",
                       prefix_->file("install.log")) == 0;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(installed_) << testsupport::ReadFileBytes(prefix_->file("install.log"));
  }
  static ScratchDir* prefix_;
  static bool installed_;
};
ScratchDir* Installed::prefix_ = nullptr;
bool Installed::installed_ = false;

TEST_F(Installed, ToolFindsItsModuleInTheRelocatedPrefix) {
  ScratchDir work;
  const std::string tool = prefix_->file("bin/tavo");
  const std::string db = work.file("db.tavo");
  // Each command is its own process, so list can only show what put saved to the file. The two
  // bytes of "beef" fill the data size of 2.
  EXPECT_EQ(RunInstalled(tool, {"create", db, "--data-size", "2"}).code, 0);
  EXPECT_EQ(RunInstalled(tool, {"put", db, "9", "beef"}).code, 0);
  tooltest::Result r = RunInstalled(tool, {"list", db});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "0x0000000000000009 beef\n");
}

TEST_F(Installed, OutsideProgramBuildsWithFindPackageAndPkgConfig) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip returns from the test, so nothing below runs in such a build.
  GTEST_SKIP() << "an outside program would need the sanitizer runtime loaded first";
#endif
  ScratchDir work;
  const std::string prefix = prefix_->path();
  // file(WRITE) runs while CMake configures, which leaves the package's module path in module.txt
  // for the check below.
  testsupport::WriteFileBytes(work.file("CMakeLists.txt"),
                              "cmake_minimum_required(VERSION 3.25)\n"
                              "project(outside CXX)\n"
                              "set(CMAKE_CXX_STANDARD 20)\n"
                              "find_package(Tavo 1 REQUIRED)\n"
                              "add_executable(embed " TAVO_SOURCE_DIR
                              "/examples/embed.cpp)\n"
                              "target_link_libraries(embed PRIVATE Tavo::dovral)\n"
                              "file(WRITE ${CMAKE_BINARY_DIR}/module.txt ${Tavo_MODULE})\n");
  const std::string build = work.file("build");
  ASSERT_EQ(Shell("cmake -S '" + work.path() + "' -B '" + build + "' -DCMAKE_PREFIX_PATH='" +
                      prefix + "' && cmake --build '" + build + "'",
                  work.file("cmake.log")),
            0)
      << testsupport::ReadFileBytes(work.file("cmake.log"));
  const std::string module = testsupport::ReadFileBytes(build + "/module.txt");
  // The path must follow the prefix given at install time, which the build tree did not choose.
  EXPECT_EQ(module, prefix + "/lib/dovral/modules/libtavo.so");
  tooltest::Result r =
      RunInstalled("TAVO_MODULE='" + module + "' '" + build + "/embed'", {work.file("a.tavo")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "0x000000000000002A hello, tavo\n");

  // pkg-config: flags from the relocated .pc file, the module from its variable.
  const std::string pc = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' pkg-config";
  // The rpath lets the loader find libraries in the scratch prefix when embed2 runs.
  ASSERT_EQ(Shell("g++ -std=c++20 -o '" + work.file("embed2") +
                      "' " TAVO_SOURCE_DIR "/examples/embed.cpp $(" + pc +
                      " --cflags --libs tavo) -Wl,-rpath,$(" + pc + " --variable=libdir tavo)",
                  work.file("pc.log")),
            0)
      << testsupport::ReadFileBytes(work.file("pc.log"));
  // The shell expands the pkg-config call before env starts. A new database name keeps the first
  // program's file out of this run.
  r = RunInstalled("TAVO_MODULE=$(" + pc + " --variable=moduledir tavo)/libtavo.so '" +
                       work.file("embed2") + "'",
                   {work.file("b.tavo")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "0x000000000000002A hello, tavo\n");
}

}  // namespace
