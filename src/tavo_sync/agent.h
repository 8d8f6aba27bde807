// `tavo sync`: the agent that replicates one database of this machine with
// a fleet through Redis. It publishes what the processes here change (the
// module's change feed) and applies every entry of the fleet's stream in
// order, its own included, so every machine converges to the last write of
// each ID in Redis's order.
#pragma once

#include <tavo/client.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavosync {

struct AgentOptions {
  std::string file;  // FILE as given, for messages
  std::string host;  // the server, unless sentinels name it
  int port = 6379;
  // Sentinels to ask for the primary of 'master' at every connect, in
  // turn; the address they give must answer ROLE as a master.
  std::vector<std::pair<std::string, int>> sentinels;
  std::string master;
  std::string fleet;
  std::string password;   // read from the password file or REDISCLI_AUTH
  int verbosity = 0;      // -v: state each second and every event
  uint32_t streamLen = 100000;  // the stream's bound (MAXLEN ~)
  int timeoutMs = 500;    // connect and command time-out
  uint32_t ttlSeconds = 0;  // expiry of the current-value keys, 0: none
  // Streams the fleet is split over by the IDs' top bits, a power of two;
  // every agent of a fleet must use the same.
  uint32_t shards = 1;
};

constexpr uint32_t kMaxShards = 16;
// 1 to kMaxShards, a power of two.
bool ValidShards(uint32_t shards);
// The hash tag of a shard's keys: the fleet's name for a fleet of one
// shard (the keys every fleet had before there were shards).
std::string ShardTag(const std::string& fleet, uint32_t shards, uint32_t index);
// The Redis Cluster slot of a hash tag.
uint32_t KeySlot(std::string_view tag);

// Exit codes as the tool's: 0 stopped by a signal, 2 a usage error, 3 the
// database refused (another agent, no feed).
int RunAgent(tavo::Database& db, const AgentOptions& options, std::string* error);

// "host:port" with port 1..65535.
bool ParseEndpoint(const std::string& text, std::string* host, int* port);
// "host:port[,host:port...]", at most 16.
bool ParseEndpoints(const std::string& text, std::vector<std::pair<std::string, int>>* out);
// A Sentinel master name: 1 to 63 of letters, digits, '.', '_' and '-'.
bool ValidMasterName(const std::string& name);
// A fleet name: 1 to 63 of letters, digits, '.', '_' and '-'.
bool ValidFleetName(const std::string& name);
// The password of a file owned by this user that nobody else may read;
// the first line, without its line end.
bool ReadPasswordFile(const std::string& path, std::string* out, std::string* why);

}  // namespace tavosync
