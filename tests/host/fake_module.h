// A small plug-in linked into the host tests: a metadata record built byte
// by byte (digest from md5sum, independent of the code under test), an
// entry that resolves the imports and registers one interface, and that
// interface's handlers, methods and properties, all observable.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace hosttest {

constexpr uint32_t kFakeIid = 777;
constexpr uint32_t kFakePid = 778;
constexpr uint32_t kFakeMethodCount = 2;
constexpr uint32_t kFakePropCount = 5;

// Property ids of the fake interface.
constexpr uint32_t kPropConstValue = 0x21A00082;  // constant 0x01020304, 4 bytes
constexpr uint32_t kPropConstText = 0x20900083;   // constant "Fake" by address
constexpr uint32_t kPropValue = 0x30400001;       // data->value through handlers
constexpr uint32_t kPropText = 0x30900002;        // data->text through handlers
constexpr uint32_t kPropReadOnly = 0x30400003;    // read handler only

struct FakeData {
  uint32_t value;
  char text[16];
  hOBJECT sync;
  uint32_t initSawZeroBlock;
  uint32_t pad[8];
};

// What the fake module saw; reset by Reset().
struct FakeState {
  int loads = 0;
  int unloads = 0;
  int inits = 0;
  int initDones = 0;
  int closes = 0;
  tERROR closeLockResult = 1;  // Lock on the sync child inside ObjectClose
  tERROR initResult = 0;       // what ObjectInit returns
  uint32_t entryReturn = 1;    // what the entry returns at load
  bool registerTwice = false;  // a second registration of the same id
  bool unknownImport = false;  // an import the host does not have
  std::string syncName = "fake-sync";
  // Properties the entry adds beside its table after registering, and what
  // the host answered (1 when the entry added none).
  std::vector<DvPropertyEntry> extraProps;
  tERROR addResult = 1;
  hOBJECT root = nullptr;
  DvNowFn now = nullptr;
  DvDTIntervalGetFn interval = nullptr;
};
FakeState& Fake();
void ResetFake();

uint32_t FakeEntry(hOBJECT root, uint32_t reason, tERROR* result);

// The metadata record: tag, plug-in record, interface record, the two
// properties and the MD5 of everything before the digest.
std::vector<uint8_t> BuildMetadata(const std::string& comment = "Tavo",
                                   uint32_t pluginId = kFakePid, uint32_t iid = kFakeIid);
// MD5 of bytes, as 16 raw bytes, computed by md5sum(1).
std::vector<uint8_t> Md5Sum(const std::vector<uint8_t>& bytes);

// A host with the fake module loaded and the trace window wide open.
class FakeHost {
 public:
  FakeHost();
  ~FakeHost() { dv_host_destroy(host); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  hOBJECT Create();  // object created and init-done
  DvHost* host = nullptr;
  testsupport::TraceLog log;
};

inline FakeData* DataOf(hOBJECT obj) { return static_cast<FakeData*>(obj->data); }

// Calls the object's tracer the way a module does, window check included.
void TraceVia(hOBJECT obj, uint32_t level, const char* fmt, ...);

}  // namespace hosttest
