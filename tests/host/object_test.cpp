// Objects of a registered interface: construction and close through the
// internal handlers, properties from the table and through handlers,
// methods, memory, messages and the tracer.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_module.h"

namespace hosttest {
namespace {

class Objects : public ::testing::Test {
 protected:
  void SetUp() override { ResetFake(); }
};

TEST_F(Objects, LifecycleRunsTheInternalHandlersInOrder) {
  FakeHost h;
  hOBJECT obj = nullptr;
  ASSERT_EQ(dv_object_create(h.host, kFakeIid, &obj), 0);
  EXPECT_EQ(Fake().inits, 1);
  EXPECT_EQ(Fake().initDones, 0);
  EXPECT_EQ(DataOf(obj)->initSawZeroBlock, 1u);
  EXPECT_EQ(obj->sys, dv_host_root(h.host)->sys);
  ASSERT_EQ(dv_object_init_done(obj), 0) << dv_host_last_error(h.host);
  EXPECT_EQ(Fake().initDones, 1);
  hOBJECT sync = DataOf(obj)->sync;
  ASSERT_NE(sync, nullptr);
  ASSERT_NE(sync->methods, nullptr);

  EXPECT_EQ(dv_object_close(obj), 0);
  EXPECT_EQ(Fake().closes, 1);
  // ObjectClose could still take its sync child's lock.
  EXPECT_EQ(Fake().closeLockResult, 0);
}

TEST_F(Objects, FailedInitFreesTheObjectAndReturnsItsError) {
  FakeHost h;
  Fake().initResult = errINIT_FAILED;
  hOBJECT obj = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(dv_object_create(h.host, kFakeIid, &obj), errINIT_FAILED);
  EXPECT_EQ(obj, reinterpret_cast<hOBJECT>(1));
  EXPECT_EQ(Fake().closes, 0);
  EXPECT_EQ(dv_object_create(h.host, kFakeIid + 1, &obj), errDV_INTERFACE_UNKNOWN);
  // Roots and sync children are not closed by the program.
  EXPECT_EQ(dv_object_close(dv_host_root(h.host)), errDV_BAD_PARAMETER);
}

TEST_F(Objects, DestroyClosesWhatTheProgramLeftOpen) {
  {
    FakeHost h;
    h.Create();
    h.Create();
  }
  EXPECT_EQ(Fake().closes, 2);
  EXPECT_EQ(Fake().closeLockResult, 0);
  EXPECT_EQ(Fake().unloads, 1);
}

TEST_F(Objects, MethodsByIndex) {
  FakeHost h;
  hOBJECT obj = h.Create();
  using AddFn = tERROR (*)(hOBJECT, uint32_t);
  auto add = reinterpret_cast<AddFn>(dv_object_method(obj, 0));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(obj, 10), 15);  // ObjectInit set the value to 5
  EXPECT_NE(dv_object_method(obj, 1), nullptr);
  EXPECT_EQ(dv_object_method(obj, kFakeMethodCount), nullptr);
  EXPECT_EQ(dv_object_method(obj, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(dv_object_method(dv_host_root(h.host), 0), nullptr);
  hOBJECT sync = DataOf(obj)->sync;
  EXPECT_NE(dv_object_method(sync, 1), nullptr);
  EXPECT_EQ(dv_object_method(sync, 2), nullptr);
}

TEST_F(Objects, ConstantPropertiesComeFromTheTable) {
  FakeHost h;
  hOBJECT obj = h.Create();
  uint32_t size = 0;
  uint8_t buf[8] = {};

  // By value, little-endian; by address for attribute 12.
  EXPECT_EQ(dv_property_get(obj, kPropConstValue, buf, sizeof buf, &size), 0);
  EXPECT_EQ(size, 4u);
  const uint8_t le[] = {4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(buf, le, 4), 0);
  EXPECT_EQ(buf[4], 0);  // nothing past the value's size
  EXPECT_EQ(dv_property_get(obj, kPropConstText, buf, 5, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "Fake");

  // Null buffer: size only. Short buffer: refused, size still reported.
  size = 0;
  EXPECT_EQ(dv_property_get(obj, kPropConstText, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 5u);
  std::memset(buf, 0x55, sizeof buf);
  size = 0;
  EXPECT_EQ(dv_property_get(obj, kPropConstText, buf, 4, &size), errDV_BUFFER_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(dv_property_get(obj, kPropConstValue, buf, 3, &size), errDV_BUFFER_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(dv_property_get(obj, kPropConstValue, buf, 4, nullptr), 0);

  // Constants are read-only; unknown ids are reported as such.
  const uint32_t v = 9;
  EXPECT_EQ(dv_property_set(obj, kPropConstValue, &v, 4, &size), errDV_BAD_PARAMETER);
  EXPECT_EQ(dv_property_get(obj, 0x12345678, buf, sizeof buf, &size), errDV_PROPERTY_UNKNOWN);
  EXPECT_EQ(dv_property_set(obj, 0x12345678, &v, 4, &size), errDV_PROPERTY_UNKNOWN);
  EXPECT_EQ(dv_property_get(dv_host_root(h.host), kPropConstValue, buf, 8, &size),
            errDV_PROPERTY_UNKNOWN);
}

TEST_F(Objects, HandlerPropertiesPassResultAndSizeThrough) {
  FakeHost h;
  hOBJECT obj = h.Create();
  uint32_t size = 0;
  uint32_t v = 0;
  EXPECT_EQ(dv_property_get(obj, kPropValue, &v, 4, &size), 0);
  EXPECT_EQ(v, 5u);
  v = 0xCAFEF00D;
  EXPECT_EQ(dv_property_set(obj, kPropValue, &v, 4, &size), 0);
  EXPECT_EQ(DataOf(obj)->value, 0xCAFEF00Du);
  EXPECT_EQ(dv_property_set(obj, kPropValue, &v, 3, &size), errDV_BUFFER_SMALL);
  EXPECT_EQ(size, 4u);
  size = 0;
  EXPECT_EQ(dv_property_get(obj, kPropValue, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 4u);

  // A positive success and the handler's own size come back unchanged.
  EXPECT_EQ(dv_property_set(obj, kPropText, "hello", 6, &size), 7);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(dv_property_set(obj, kPropText, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 16u);
  char text[16] = {};
  EXPECT_EQ(dv_property_get(obj, kPropText, text, 5, &size), errDV_BUFFER_SMALL);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(dv_property_get(obj, kPropText, text, 6, &size), 0);
  EXPECT_STREQ(text, "hello");

  // A property with only a read handler cannot be written.
  EXPECT_EQ(dv_property_get(obj, kPropReadOnly, &v, 4, &size), 0);
  EXPECT_EQ(v, 0xCAFEF00Du);
  EXPECT_EQ(dv_property_set(obj, kPropReadOnly, &v, 4, &size), errDV_BAD_PARAMETER);
}

TEST_F(Objects, MemoryFromTheHost) {
  FakeHost h;
  hOBJECT obj = h.Create();
  void* p = nullptr;
  ASSERT_EQ(obj->sys->AllocMemory(obj, &p, 100), 0);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 100);
  EXPECT_EQ(obj->sys->FreeMemory(obj, p), 0);
  void* empty = nullptr;
  EXPECT_EQ(obj->sys->AllocMemory(obj, &empty, 0), 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(obj->sys->FreeMemory(obj, empty), 0);
  EXPECT_EQ(obj->sys->AllocMemory(obj, nullptr, 4), errDV_BAD_PARAMETER);
}

struct Delivery {
  hOBJECT obj;
  uint32_t cls;
  uint32_t id;
  void* buffer;
  uint32_t size;
};
struct Receiver {
  std::vector<Delivery> got;
  static void On(void* ctx, hOBJECT obj, uint32_t cls, uint32_t id, void* buffer, uint32_t size) {
    static_cast<Receiver*>(ctx)->got.push_back({obj, cls, id, buffer, size});
  }
};

TEST_F(Objects, MessagesReachMatchingSubscribersWithBufferAndSize) {
  FakeHost h;
  hOBJECT obj = h.Create();
  constexpr uint32_t kClass = TAVO_MSG_CLASS_CLUSTER_FULL;
  constexpr uint32_t kId = TAVO_MSG_ID_CLUSTER_FULL;
  Receiver exact, anyId, anything, otherClass, otherId;
  dv_host_subscribe(h.host, kClass, kId, Receiver::On, &exact);
  dv_host_subscribe(h.host, kClass, 0, Receiver::On, &anyId);
  const uint32_t all = dv_host_subscribe(h.host, 0, 0, Receiver::On, &anything);
  dv_host_subscribe(h.host, kClass + 1, kId, Receiver::On, &otherClass);
  dv_host_subscribe(h.host, kClass, kId + 1, Receiver::On, &otherId);
  EXPECT_GT(all, 0u);
  EXPECT_EQ(dv_host_subscribe(h.host, 0, 0, nullptr, nullptr), 0u);

  uint8_t records[24] = {1, 2, 3};
  using SendFn = tERROR (*)(hOBJECT, uint32_t, uint32_t, void*, uint32_t);
  auto send = reinterpret_cast<SendFn>(dv_object_method(obj, 1));
  EXPECT_EQ(send(obj, kClass, kId, records, sizeof records), 0);
  for (Receiver* r : {&exact, &anyId, &anything}) {
    ASSERT_EQ(r->got.size(), 1u);
    EXPECT_EQ(r->got[0].obj, obj);
    EXPECT_EQ(r->got[0].cls, kClass);
    EXPECT_EQ(r->got[0].id, kId);
    EXPECT_EQ(r->got[0].buffer, records);
    EXPECT_EQ(r->got[0].size, sizeof records);
  }
  EXPECT_TRUE(otherClass.got.empty());
  EXPECT_TRUE(otherId.got.empty());

  dv_host_unsubscribe(h.host, all);
  EXPECT_EQ(send(obj, kClass, kId, records, 4), 0);
  EXPECT_EQ(anything.got.size(), 1u);
  EXPECT_EQ(exact.got.size(), 2u);
  EXPECT_EQ(exact.got[1].size, 4u);
}

// A handler that calls back into the host: subscribes, unsubscribes a later
// handler, reads a property. Delivery holds no host lock meanwhile.
struct Reentrant {
  DvHost* host = nullptr;
  uint32_t victim = 0;
  Receiver late;
  int calls = 0;
  static void On(void* ctx, hOBJECT obj, uint32_t, uint32_t, void*, uint32_t) {
    auto* self = static_cast<Reentrant*>(ctx);
    ++self->calls;
    dv_host_unsubscribe(self->host, self->victim);
    dv_host_subscribe(self->host, 1, 1, Receiver::On, &self->late);
    uint32_t v = 0, size = 0;
    dv_property_get(obj, kPropValue, &v, 4, &size);
  }
};

TEST_F(Objects, HandlersMayCallBackIntoTheHost) {
  FakeHost h;
  hOBJECT obj = h.Create();
  Reentrant r;
  r.host = h.host;
  Receiver victim;
  dv_host_subscribe(h.host, 1, 1, Reentrant::On, &r);
  r.victim = dv_host_subscribe(h.host, 1, 1, Receiver::On, &victim);
  uint32_t size = 0;
  EXPECT_EQ(obj->sys->SendObjectMessage(obj, 1, 1, nullptr, nullptr, &size), 0);
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(victim.got.empty());  // unsubscribed before its turn
  EXPECT_EQ(obj->sys->SendObjectMessage(obj, 1, 1, nullptr, nullptr, &size), 0);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.late.got.size(), 1u);  // subscribed during the first delivery
}

TEST_F(Objects, TraceWindowDefaultsClosedAndIsSetPerObject) {
  DvHost* host = dv_host_create();
  testsupport::TraceLog log;
  dv_host_set_trace_sink(host, testsupport::TraceLog::Sink, &log);
  const std::vector<uint8_t> meta = BuildMetadata();
  ASSERT_EQ(dv_host_load_entry(host, FakeEntry, meta.data(), meta.size()), 0);
  hOBJECT root = dv_host_root(host);
  EXPECT_NE(root->trace.tracer, nullptr);
  EXPECT_GT(root->trace.wMinLevel, root->trace.wMaxLevel);

  hOBJECT closed = nullptr;
  ASSERT_EQ(dv_object_create(host, kFakeIid, &closed), 0);
  EXPECT_EQ(closed->trace.wMinLevel, 1);
  EXPECT_EQ(closed->trace.wMaxLevel, 0);
  TraceVia(closed, 300, "never");
  EXPECT_TRUE(log.lines.empty());

  dv_host_set_default_trace_levels(host, 300, 500);
  hOBJECT open = nullptr;
  ASSERT_EQ(dv_object_create(host, kFakeIid, &open), 0);
  EXPECT_EQ(open->trace.wMinLevel, 300);
  EXPECT_EQ(open->trace.wMaxLevel, 500);
  EXPECT_EQ(closed->trace.wMaxLevel, 0);  // set at creation only
  TraceVia(open, 300, "tavo\t%s %terr", "lock", errDV_TIMEOUT);
  TraceVia(open, 600, "too detailed");
  ASSERT_EQ(log.lines.size(), 1u) << log.Dump();
  EXPECT_EQ(log.lines[0].first, 300u);
  EXPECT_EQ(log.lines[0].second, "tavo\tlock errDV_TIMEOUT (0x80000065)");

  dv_object_set_trace_levels(closed, 600, 600);
  TraceVia(closed, 600, "detail %d", 1);
  dv_object_set_trace_levels(root, 100, 100);
  TraceVia(root, 100, "root %u", 2u);
  EXPECT_TRUE(log.Contains("detail 1"));
  EXPECT_TRUE(log.Contains("root 2"));
  dv_host_destroy(host);
}

TEST_F(Objects, TraceLinesGoToStderrWithoutASink) {
  testsupport::ScratchDir dir;
  const std::string file = dir.file("stderr.txt");
  const int rc = testsupport::RunChild([&] {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 2;
    DvHost* host = dv_host_create();
    hOBJECT root = dv_host_root(host);
    dv_object_set_trace_levels(root, 1, 0xFFFF);
    TraceVia(root, 400, "first %08X", 0xBEEFu);
    TraceVia(root, 400, "second");
    dv_host_destroy(host);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(file), "first 0000BEEF\nsecond\n");
}

}  // namespace
}  // namespace hosttest
