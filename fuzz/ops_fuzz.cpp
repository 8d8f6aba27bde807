// Fuzzes sequences of method calls from three objects on one named region
// against a model map: every answer must match the model (evictions are
// taken from their traces), cluster-full receivers may store again through
// any object, and the region must stay sound throughout.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fuzz/harness.h"

namespace {

constexpr uint32_t kDataSize = 200;  // 18 records a cluster: evictions come soon
// Four clusters of 4096 bytes, so at 18 records each the region tops out near 72 records.
constexpr uint32_t kMaxSize = 0x4000;
constexpr int kObjects = 3;

// Every byte depends on the salt, so an older version of a record never compares equal to a newer
// one with another salt. With ID 0x0102 and salt 5, byte 0 is 0x07 and byte 1 is 1 + 31 + 5 = 37.
struct Payload {
  uint8_t bytes[kDataSize];
  Payload(uint64_t id, uint8_t salt) {
    for (uint32_t i = 0; i < kDataSize; ++i)
      bytes[i] = static_cast<uint8_t>((id >> (8 * (i % 8))) + i * 31 + salt);
  }
};

// A store that op 9 prepares and the next cluster-full message carries out, once. Arming again
// before then replaces it.
struct Nested {
  bool armed = false;
  int obj = 0;
  uint64_t id = 0;
  uint8_t salt = 0;
};

struct Run {
  fuzzing::Host& host;
  std::string file;
  std::unique_ptr<fuzzing::Db> dbs[kObjects];
  std::map<uint64_t, uint8_t> model;  // ID -> salt of its payload
  // IDs stored from inside the Put now running; they explain an "updated" result for an ID that
  // was absent when it began.
  std::set<uint64_t> storedByReceiver;
  Nested nested;
  uint32_t sharedReads = 0;  // the objects ask for lookups without the lock

  // Also used to reattach in the middle of a run, so the model is left alone: the other objects
  // still hold the region and its records.
  void Attach(int k) {
    dbs[k] = std::make_unique<fuzzing::Db>(host, file, kMaxSize);
    if (sharedReads) dv_property_set(dbs[k]->obj, PROP_SHARED_READS, &sharedReads, 4, nullptr);
    if (dbs[k]->InitNew(kDataSize, 0x1000) < 0) fuzzing::Fail("InitNew", k);
  }

  void Put(int k, uint64_t id, uint8_t salt) {
    // Read before the call, because evictions and receivers change the model while it runs.
    const bool existed = model.count(id) != 0;
    storedByReceiver.clear();
    Payload p(id, salt);
    const tERROR e = dbs[k]->Put(id, p.bytes);
    if (e < 0) fuzzing::Fail("Put failed", id, static_cast<uint32_t>(e));
    const bool updated = e == warnRECORD_UPDATED;
    if (updated != (existed || storedByReceiver.count(id)))
      fuzzing::Fail("Put: wrong kind of success", id, static_cast<uint32_t>(e));
    // Set after the call, so this salt wins over a nested store of the same ID.
    model[id] = salt;
  }

  // Runs inside a Put. The buffer holds whole records of 216 bytes, which must ascend by ID and
  // still be in the model.
  void OnMessage(const uint8_t* buffer, uint32_t size) {
    const uint32_t rs = 8 + kDataSize + 8;
    if (size % rs) fuzzing::Fail("message size", size);
    uint64_t last = 0;
    for (uint32_t at = 0; at < size; at += rs) {
      uint64_t id;
      std::memcpy(&id, buffer + at, 8);
      // The first record has no predecessor, and its ID may be 0.
      if (at && id <= last) fuzzing::Fail("message out of order", last, id);
      if (!model.count(id)) fuzzing::Fail("message holds an unknown record", id);
      last = id;
    }
    if (!nested.armed) return;
    // Disarmed first: the nested Put can fill a cluster itself and come back here.
    nested.armed = false;
    Payload p(nested.id, nested.salt);
    // Bypasses Run::Put, which would clear storedByReceiver under the outer call.
    const tERROR e = dbs[nested.obj]->Put(nested.id, p.bytes);
    if (e < 0) fuzzing::Fail("nested Put failed", nested.id, static_cast<uint32_t>(e));
    model[nested.id] = nested.salt;
    storedByReceiver.insert(nested.id);
  }

  void Check(int k) {
    uint32_t faults = 0;
    if (dv_property_get(dbs[k]->obj, PROP_REGION_CHECK, &faults, 4, nullptr) < 0 || faults != 0)
      fuzzing::Fail("region check", faults);
  }

  // Walks region and model in step, relying on both being in ascending ID order. An extra record
  // fails inside the loop, a lost one after it.
  void CheckAll() {
    uint64_t id = 0;
    auto it = model.begin();
    uint32_t n = 0;
    for (; dbs[0]->Enum(n, &id, nullptr) >= 0; ++n, ++it) {
      if (it == model.end() || it->first != id) fuzzing::Fail("enumeration", n, id);
    }
    if (it != model.end()) fuzzing::Fail("record missing", it->first);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Level 400 lets the discard traces through; the default of 300 would hide evictions from the
  // model.
  static fuzzing::Host host(400);
  // The callbacks are registered once and outlive each Run, so they reach the live one through
  // this pointer.
  static Run* current = nullptr;
  static bool subscribed = false;
  if (!subscribed) {
    dv_host_subscribe(
        host.host, TAVO_MSG_CLASS_CLUSTER_FULL, TAVO_MSG_ID_CLUSTER_FULL,
        [](void*, hOBJECT, uint32_t, uint32_t, void* buffer, uint32_t sz) {
          if (current) current->OnMessage(static_cast<const uint8_t*>(buffer), sz);
        },
        nullptr);
    host.onTrace = [](uint32_t level, const char* line) {
      unsigned long long id = 0;
      if (current && level == 400 && std::sscanf(line, "tavo\tRecord %llX discarded", &id) == 1)
        current->model.erase(id);
    };
    subscribed = true;
  }
  Run run{host, host.scratch + ".db", {}, {}, {}, {}};
  // Inputs of odd length run on a region with shared reads.
  run.sharedReads = size & 1;
  current = &run;
  for (int k = 0; k < kObjects; ++k) run.Attach(k);

  // Each op is four bytes: [object (top 2 bits) | op (low 4)][ID high][ID low][salt].
  for (size_t at = 0; at + 4 <= size; at += 4) {
    // Values 0 to 3 map to objects 0, 1, 2 and 0.
    const int k = (data[at] >> 6) % kObjects;
    // Bytes 0x80 and 0x05 give 0x8000000000000005. Only 65536 IDs are possible, so inputs hit the
    // same ones often.
    const uint64_t id = uint64_t{data[at + 1]} << 56 | data[at + 2];
    const uint8_t salt = data[at + 3];
    fuzzing::Db& db = *run.dbs[k];
    switch (data[at] & 0x0F) {
      case 0:
      case 1:
      case 2:
        run.Put(k, id, salt);
        break;
      case 3:
      case 4: {
        uint8_t out[kDataSize];
        const tERROR e = db.Get(id, out);
        auto it = run.model.find(id);
        // An evicted record counts as missing too, since its trace erased it from the model.
        if (it == run.model.end()) {
          if (e != errNOT_FOUND) fuzzing::Fail("Get found a missing record", id);
        } else if (e < 0 || std::memcmp(out, Payload(id, it->second).bytes, kDataSize) != 0) {
          fuzzing::Fail("Get", id, static_cast<uint32_t>(e));
        }
        break;
      }
      case 5: {
        const tERROR e = db.Del(id);
        if ((e >= 0) != (run.model.erase(id) == 1)) fuzzing::Fail("Del", id);
        break;
      }
      case 6: {
        // Reaches up to two ordinals past the end and never divides by zero: with 3 records n is 0
        // to 4, and 3 and 4 must not be found.
        const uint32_t n = salt % (run.model.size() + 2);
        uint64_t got = 0;
        const tERROR e = db.Enum(n, &got, nullptr);
        if (n < run.model.size()) {
          if (e < 0 || got != std::next(run.model.begin(), n)->first) fuzzing::Fail("Enum", n, got);
        } else if (e != errNOT_FOUND) {
          fuzzing::Fail("Enum past the end", n);
        }
        break;
      }
      case 7:
        if (db.Clear() < 0) fuzzing::Fail("Clear");
        run.model.clear();
        break;
      case 8:
        db.SetFlags(salt & (FLAG_CHECKSUM | FLAG_SCRAMBLE));
        if (db.Save(run.file) < 0) fuzzing::Fail("Save");
        // The file was saved just now, so loading it must leave the records as the model has them.
        if ((salt & 0x80) && db.Load(run.file) < 0) fuzzing::Fail("Load");
        break;
      case 9:
        // A nonzero salt sets bits 48 to 55, giving an ID the other ops cannot form. Salt 0x21
        // picks object 2.
        run.nested = Nested{true, (salt >> 4) % kObjects, id ^ (uint64_t{salt} << 48), salt};
        break;
      case 10:
        // Closes the old object before Attach creates its successor; assignment alone would
        // overlap the two.
        run.dbs[k].reset();
        run.Attach(k);
        break;
      case 11: {
        uint32_t dbId = 0, idSize = 0, dataSize = 0;
        if (db.Info(&dbId, &idSize, &dataSize) < 0 || dbId != 7 || idSize != 8 ||
            dataSize != kDataSize)
          fuzzing::Fail("Info");
        break;
      }
      default:
        run.Check(k);
        break;
    }
  }
  run.CheckAll();
  run.Check(0);
  // Cleared before the objects close, so no late message or trace touches this Run.
  current = nullptr;
  for (auto& db : run.dbs) db.reset();
  unlink(run.file.c_str());
  return 0;
}
