// Fuzzes what the fleet agent reads from Redis: any bytes as the server's
// replies go through the bounded reply reader, and every reply through
// the decoders of stream reads, current values and keys. Nothing may
// crash, leak or run past a bound; whatever decodes must be in form.
#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.h"
#include "resp.h"

namespace {

void Walk(const redisReply* r, uint32_t dataSize, int depth) {
  if (!r || depth > 8) return;
  if ((r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) && r->str) {
    uint32_t op = 0;
    std::string_view data;
    const char* why = nullptr;
    if (tavosync::DecodeValue({r->str, r->len}, dataSize, &op, &data, &why) &&
        (data.size() != (op == tavosync::kOpPut ? dataSize : 0)))
      std::abort();
    uint64_t id = 0;
    (void)tavosync::DecodeKey({r->str, r->len}, "tavo:{f}:k:", &id);
    tavosync::StreamPos p;
    if (tavosync::ParseStreamPos({r->str, r->len}, &p) &&
        tavosync::ParseStreamPos(p.Text(), &p) == false)
      std::abort();
  }
  if (r->type == REDIS_REPLY_ARRAY)
    for (size_t i = 0; i < r->elements; ++i) Walk(r->element[i], dataSize, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t dataSize = data[0] % 33;
  redisReader* reader = tavosync::NewBoundedReader();
  if (!reader) return 0;
  // The bytes arrive in pieces, as from a socket.
  size_t at = 1;
  while (at < size) {
    const size_t piece = std::min<size_t>(size - at, 1 + data[at] % 64);
    if (redisReaderFeed(reader, reinterpret_cast<const char*>(data) + at, piece) != REDIS_OK) break;
    at += piece;
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader, &reply) != REDIS_OK || !reply) break;
      auto* r = static_cast<redisReply*>(reply);
      std::vector<tavosync::FleetEntry> entries;
      std::vector<tavosync::SkippedEntry> skipped;
      std::string fatal;
      if (tavosync::DecodeRead(r, "tavo:{f}:s", tavosync::StreamPos{}, dataSize, &entries, &skipped,
                               &fatal)) {
        tavosync::StreamPos last;
        for (const tavosync::FleetEntry& e : entries) {
          if (!(last < e.pos)) std::abort();  // order is checked
          last = e.pos;
          if (e.op == tavosync::kOpPut ? e.data.size() != dataSize : !e.data.empty())
            std::abort();  // sizes are checked
        }
      }
      Walk(r, dataSize, 0);
      freeReplyObject(r);
    }
  }
  redisReaderFree(reader);
  return 0;
}
