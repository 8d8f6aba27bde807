// Object construction and close, and the trace window: defaults whatever
// the block held, the close of an object without a database, the
// inclusive level bounds and the silence of a null root.
#include <cstring>
#include <string>

#include "module/fixture.h"
#include "module/persistence_image.h"
#include "support/os_faults.h"
#include "tavo/core/trace.h"
#include "tavo/module/lifecycle.h"
#include "tavo/storage/security.h"

namespace {

// A handle over a caller-owned block, with a tracer that keeps lines.
struct BareObject {
  // The pattern makes a field that ObjectInit leaves alone show up as 0xAB bytes. The handle and
  // the tracer point into this same object, so it must not be copied or moved.
  BareObject() {
    std::memset(&block, 0xAB, sizeof block);
    handle.data = &block;
    tracer.TraceOutput = Collect;
    tracer.impl = this;
    handle.trace = {&tracer, 0xFFFF, 0};
  }
  // 'impl' leads from the static callback back to the object. The line is formatted at once
  // because the argument list is valid only during the call.
  static tERROR Collect(DvTracer* t, hOBJECT, uint32_t level, const char* fmt, va_list ap) {
    char line[512];
    dv_format(line, sizeof line, fmt, ap);
    static_cast<BareObject*>(t->impl)->lines.emplace_back(level, line);
    return 0;
  }
  tavo::DatabaseObject block;
  DvObject handle{};
  DvTracer tracer{};
  std::vector<std::pair<uint32_t, std::string>> lines;
};

TEST(ObjectInit, SetsDefaultsWhateverTheBlockHeld) {
  BareObject o;
  // The pattern would be a wild pointer here. Starting from null, a block found afterwards can
  // only come from ObjectInit.
  o.block.pSecurity = nullptr;
  o.block.bClearNewPages = 0;
  ASSERT_EQ(tavo::ObjectInit(&o.handle), 0);
  EXPECT_EQ(o.block.dwMaxSize, 0x100000u);
  EXPECT_EQ(o.block.dwMaxAgeDays, 180u);
  EXPECT_EQ(o.block.bClearNewPages, 0u);
  ASSERT_NE(o.block.pSecurity, nullptr);
  // Owner-only, never the world.
  const tavo::platform::RegionAccess* sa = tavo::GetSecurityAttributes(o.block.pSecurity);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->uid, getuid());
  // 077 covers the group and other bits: 0600 passes, while 0640 would leave 040.
  EXPECT_EQ(sa->mode & 077, 0u);
  // No close runs on this bare handle, so the test frees the block itself.
  tavo::FreeSecurityBlock(o.block.pSecurity);
  EXPECT_TRUE(o.lines.empty());
}

TEST(ObjectInit, FailsWhenThePlatformFamilyIsUnknown) {
  BareObject o;
  // 5 is not the default 0x100000, so a default set too early would show.
  o.block.dwMaxSize = 5;
  o.block.pSecurity = nullptr;
  testsupport::ScopedOsFault fault(testsupport::OsCall::kGetFamily, 38 /*ENOSYS*/);
  EXPECT_EQ(tavo::ObjectInit(&o.handle), errINIT_FAILED);
  EXPECT_EQ(o.block.dwMaxSize, 5u);  // nothing set before the failure
  EXPECT_EQ(o.block.pSecurity, nullptr);
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].first, 300u);
  // The injected 38 is 0x26 in the trace line.
  EXPECT_EQ(o.lines[0].second, "tavo\tObjectInit: Cannot get version ifo. Win32Error=0x00000026");
}

TEST(ObjectClose, WithoutADatabaseSavesNothingAndReturnsZero) {
  testsupport::ScratchDir dir;
  const std::string path = dir.file("never.tavo");
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object(path, FLAG_SAVE_ON_CLOSE | FLAG_LOAD_ON_NAME);
  // Drops the lines of the object's creation, so the checks below see those of the close alone.
  mh.log.Clear();
  EXPECT_EQ(dv_object_close(db.obj), 0);
  db.obj = nullptr;
  EXPECT_TRUE(mh.log.ContainsAt(600, "tavo\tCloseMappedFile: ")) << mh.log.Dump();
  EXPECT_FALSE(mh.log.Contains("Save")) << mh.log.Dump();
  EXPECT_TRUE(image::ListDir(dir.path()).empty());
}

// The level-500 "InitNew: size=%d" line of one object, against its window.
struct Window {
  uint16_t minLevel, maxLevel;
  bool passes;
};
class TraceWindow : public testing::TestWithParam<Window> {};

TEST_P(TraceWindow, BoundsAreInclusive) {
  const Window w = GetParam();
  modtest::ModuleHost mh;
  modtest::Db db = mh.Object();
  dv_object_set_trace_levels(db.obj, w.minLevel, w.maxLevel);
  // The window is set before the log is emptied, so every line left was traced under it.
  mh.log.Clear();
  ASSERT_EQ(db.InitNew(16, 0x2000), 0);
  // 0x2000 is 8192, the size the line prints.
  EXPECT_EQ(mh.log.ContainsAt(500, "tavo\tInitNew: size=8192"), w.passes) << mh.log.Dump();
  for (const auto& [level, line] : mh.log.lines) {
    EXPECT_GE(level, w.minLevel) << line;
    EXPECT_LE(level, w.maxLevel) << line;
  }
}

// 501 to 600 and 400 to 499 miss level 500 by one on either side; 500 to 500 lets just that level
// through.
INSTANTIATE_TEST_SUITE_P(Levels, TraceWindow,
                         testing::Values(Window{500, 500, true}, Window{400, 500, true},
                                         Window{500, 600, true}, Window{501, 600, false},
                                         Window{400, 499, false}, Window{0, 0, false}));

TEST(TraceRoot, NullObjectUsesTheRootUntilUnload) {
  testsupport::TraceLog log;
  DvHost* host = dv_host_create();
  dv_host_set_trace_sink(host, testsupport::TraceLog::Sink, &log);
  ASSERT_GE(dv_host_load_entry(host, PluginEntry, &PluginMetadata, sizeof PluginMetadata), 0);
  // Opens the root's window from 1 up, so the level 300 probe is inside it.
  dv_object_set_trace_levels(dv_host_root(host), 1, 0xFFFF);
  tavo::Trace(nullptr, 300, "tavo\tprobe %d", 1);
  EXPECT_TRUE(log.ContainsAt(300, "tavo\tprobe 1")) << log.Dump();
  dv_host_destroy(host);
  // Destroying the host clears the root, so the second probe has nowhere to go and must be dropped
  // without a crash.
  EXPECT_EQ(tavo::g_root, nullptr);
  tavo::Trace(nullptr, 300, "tavo\tprobe %d", 2);
  EXPECT_FALSE(log.Contains("probe 2"));
}

}  // namespace
