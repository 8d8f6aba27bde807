// The fleet's data in Redis and its checks: stream entries, current-value
// keys, stream IDs and record IDs. Everything read from the server passes
// here before it may touch a database; what fails is skipped with a reason.
//
// A stream entry has the fields o (op: "p" put, "d" delete), i (the record
// ID, 16 hexadecimal digits), d (the data, exactly the record's data size
// for a put, empty for a delete), n (the fleet's sequence number, decimal)
// and s (the publishing agent, 16 hexadecimal digits). A key
// "tavo:{FLEET}:k:<16 hex>" holds the op byte and the data of the last
// change of its ID.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavosync {

// A stream entry ID "<ms>-<seq>", both decimal 64-bit.
struct StreamPos {
  uint64_t ms = 0;
  uint64_t seq = 0;
  auto operator<=>(const StreamPos&) const = default;
  std::string Text() const;
};
bool ParseStreamPos(std::string_view text, StreamPos* out);
bool ParseHexId(std::string_view text, uint64_t* out);
bool ParseDecimal(std::string_view text, uint64_t* out);
std::string HexId(uint64_t id);

constexpr uint32_t kOpPut = 1;
constexpr uint32_t kOpDelete = 2;

struct FleetEntry {
  StreamPos pos;
  uint64_t n = 0;
  uint64_t id = 0;
  uint32_t op = 0;
  uint64_t node = 0;
  std::string_view data;  // within the reply it was decoded from
};

// An entry that was skipped: its position (when it has one) and why.
struct SkippedEntry {
  StreamPos pos;
  bool hasPos = false;
  std::string why;
};

// The reply of XREAD on one stream: nil (nothing new) or
// [[stream, [[id, [field, value, ...]], ...]]]. Entries must come in
// increasing ID order after 'after'. A reply of another shape, or an entry
// without a sound increasing ID, is fatal (false, *fatal says why); other
// faults of an entry skip it. 'dataSize' is the database's.
bool DecodeRead(const redisReply* r, std::string_view stream, StreamPos after, uint32_t dataSize,
                std::vector<FleetEntry>* entries, std::vector<SkippedEntry>* skipped,
                std::string* fatal);

// A key's value: the op byte and the data. False, with why, when it is not
// one of ours or not of the database's data size.
bool DecodeValue(std::string_view value, uint32_t dataSize, uint32_t* op, std::string_view* data,
                 const char** why);

// A Sentinel's answer to get-master-addr-by-name: [host, port], the host
// 1 to 255 characters of a name or address, the port 1..65535. False for
// nil (no such master) or anything else.
bool ParsePrimary(const redisReply* r, std::string* host, int* port);

// A Redis Cluster redirection, "MOVED <slot> <host>:<port>" or "ASK ...":
// the node it names, checked as a Sentinel's answer is.
bool ParseRedirect(std::string_view error, std::string* host, int* port);

// The record ID of a key "<prefix><16 hex>".
bool DecodeKey(std::string_view key, std::string_view prefix, uint64_t* id);

}  // namespace tavosync
