// Fuzzes a region of arbitrary bytes under every method: the input patches
// an attached object's header and clusters, then each method runs. Each
// must succeed or fail cleanly, and never touch memory outside the view
// (guard pages on both sides) or outside the caller's buffers (exact-size
// heap blocks under AddressSanitizer).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tavo/core/object.h"

namespace {

constexpr uint32_t kDataSize = 13;    // records of 29 bytes: nothing aligned
constexpr uint32_t kRegion = 0x4000;  // four clusters, which is also the limit
constexpr uint32_t kOrdinals = 1200;  // more than the region can hold

// PROT_NONE pages just before and after the view, where the address space
// allows: a stray access there faults, and a caught fault is a finding.
class GuardPages {
 public:
  GuardPages(uint8_t* view, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (uint8_t* at : {view - page, view + size}) {
      void* p = mmap(at, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == at)
        pages_.push_back(p);
      else if (p != MAP_FAILED)
        munmap(p, page);
    }
    page_ = page;
  }
  ~GuardPages() {
    for (void* p : pages_) munmap(p, page_);
  }

 private:
  std::vector<void*> pages_;
  size_t page_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Host host;
  const std::string name = host.scratch + ".region";
  fuzzing::Db db(host, name, kRegion);
  if (db.InitNew(kDataSize, kRegion) < 0) fuzzing::Fail("InitNew");
  uint8_t payload[kDataSize] = {1, 2, 3};
  for (uint64_t i = 0; i < 40; ++i) db.Put((i % 4) << 62 | i << 8, payload);

  tavo::DatabaseObject* d = tavo::Data(db.obj);
  uint8_t* view = d->pMappingView;
  const uint32_t viewSize = d->dwMappedSize;
  GuardPages guards(view, viewSize);

  // The input: patches of [offset: 2 bytes LE][length: 1 byte][bytes].
  uint8_t flags = 0;
  for (size_t at = 0; at + 3 <= size;) {
    const uint32_t off = (data[at] | data[at + 1] << 8) % viewSize;
    size_t len = data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    if (len > viewSize - off) len = viewSize - off;
    std::memcpy(view + off, data + at, len);
    flags ^= len ? data[at] : 0;
    at += len;
  }

  // Caller buffers of exactly the attached shape.
  auto* id = static_cast<uint64_t*>(std::malloc(8));
  auto* rec = static_cast<uint8_t*>(std::malloc(kDataSize));
  auto* word = static_cast<uint32_t*>(std::malloc(4));
  std::memset(rec, 0x5A, kDataSize);
  // IDs the region itself offers: the first record of every cluster.
  std::vector<uint64_t> ids = {0, 1ull << 62, ~0ull, 0x8000000000000100ull};
  for (uint32_t c = 0; c < 4; ++c) {
    uint64_t v;
    std::memcpy(&v, view + 4096 + c * 4096 + 4, 8);
    ids.push_back(v);
  }
  for (uint64_t v : ids) {
    db.Get(v, rec);
    db.Get(v, nullptr);
    db.Put(v, rec);
    db.Put(v ^ 0x10, rec);
  }
  // A second object attaching to the planted region: refused, or it works.
  {
    fuzzing::Db other(host, name, kRegion);
    if (other.InitNew(kDataSize, kRegion) >= 0) {
      other.Get(ids.back(), rec);
      other.Put(ids[4], rec);
      for (uint32_t n = 0; n < kOrdinals && other.Enum(n, id, nullptr) >= 0; ++n) {
      }
    }
  }
  // The region checker and its repair; once it finds the region sound the
  // methods must agree: every ID enumerated in ascending order, each found.
  uint32_t faults = 0;
  dv_property_get(db.obj, PROP_REGION_CHECK, word, 4, nullptr);
  const uint32_t repair = 1;
  dv_property_set(db.obj, PROP_REGION_CHECK, &repair, 4, nullptr);
  const bool sound =
      dv_property_get(db.obj, PROP_REGION_CHECK, &faults, 4, nullptr) >= 0 && faults == 0;
  uint64_t last = 0;
  for (uint32_t n = 0; n < kOrdinals && db.Enum(n, id, rec) >= 0; ++n) {
    const tERROR e = db.Get(*id, rec);
    if (sound && (e < 0 || (n > 0 && *id <= last)))
      fuzzing::Fail("sound region, wrong answer", n, *id);
    last = *id;
  }
  db.Enum(0xFFFFFFFFu, id, nullptr);
  db.Info(word, word, word);
  db.SetFlags(flags & (FLAG_CHECKSUM | FLAG_SCRAMBLE | FLAG_COMPACT_ON_SAVE));
  db.Save(host.scratch);
  for (uint64_t v : ids) db.Del(v);
  db.Clear();
  db.Put(ids.back(), rec);
  db.Enum(0, id, rec);

  std::free(id);
  std::free(rec);
  std::free(word);
  unlink(host.scratch.c_str());
  return 0;
}
