// The replication agent: a publisher thread that drains the change feed
// into the fleet's streams, and an applier thread per shard that reads its
// stream and applies it, resynchronising from the shard's current-value
// keys when the stream cannot take it on from where it stood.
//
// A fleet of S shards (a power of two) gives each ID to the shard of its
// top log2(S) bits. Redis holds, per shard (all its keys share one hash
// tag, TAG: the fleet's name with one shard, else see ShardTag):
//   tavo:{TAG}:s       the stream of changes, bounded by MAXLEN ~
//   tavo:{TAG}:n       the sequence counter; entry n follows entry n - 1
//   tavo:{TAG}:e       the epoch: made anew when Redis lost the shard
//   tavo:{TAG}:k:<ID>  the last change of each ID ("p" + data, or "d"),
//                      expiring with the database's record lifetime
// and tavo:{FLEET}:shards, the fleet's S, which every agent checks.
// One script publishes a batch of one shard: for each change it raises
// the counter, adds the entry and sets the key, so the stream and the keys
// never disagree, and it refuses the batch when the caller's epoch is not
// the shard's (the caller then resynchronises the shard first).
#include "agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tavo/feed.h>
#include <tavo/format.h>

#include "entry.h"
#include "resp.h"

namespace tavosync {

namespace {

constexpr const char* kPublishScript = R"LUA(
local e = redis.call('GET', KEYS[3])
if e ~= ARGV[1] then return {0, e or ''} end
local count = (#ARGV - 4) / 3
local n = redis.call('INCRBY', KEYS[2], count) - count
local last = ''
local ttl = tonumber(ARGV[3])
for i = 5, #ARGV, 3 do
  n = n + 1
  last = redis.call('XADD', KEYS[1], 'MAXLEN', '~', ARGV[2], '*',
                    'o', ARGV[i], 'i', ARGV[i + 1], 'd', ARGV[i + 2], 'n', n, 's', ARGV[4])
  local k = KEYS[4 + (i - 5) / 3]
  if ttl > 0 then
    redis.call('SET', k, ARGV[i] .. ARGV[i + 2], 'EX', ttl)
  else
    redis.call('SET', k, ARGV[i] .. ARGV[i + 2])
  end
end
return {1, last, n}
)LUA";

// The fleet's epoch (made when missing), its counter and its last entry ID,
// read together.
constexpr const char* kInitScript = R"LUA(
redis.call('SET', KEYS[3], ARGV[1], 'NX')
local e = redis.call('GET', KEYS[3])
local n = redis.call('GET', KEYS[2]) or '0'
local last = '0-0'
local r = redis.call('XREVRANGE', KEYS[1], '+', '-', 'COUNT', 1)
if #r > 0 then last = r[1][1] end
return {e, n, last}
)LUA";

constexpr size_t kMaxBatch = 256;       // changes per publish and per drain
constexpr int kReadBlockMs = 200;       // XREAD BLOCK
constexpr int kMaxBackoffMs = 800;      // reconnect wait, before jitter
constexpr int kApplyTries = 20;         // an apply refused by a busy lock
constexpr int kRedirectTries = 50;      // TRYAGAIN answers before giving up
// Between two drains of the feed unless the last one was full. A drain
// reads the next slot of every log, which costs that log's writer a line
// transfer; the pause is half of it on average in the lag.
constexpr int kDrainEveryUs = 200;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t ProcessStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == line.npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

bool AgentAlive(uint32_t pid, uint64_t start) {
  if (pid == 0) return false;
  if (dv_process_gone(pid)) return false;
  const uint64_t now = ProcessStart(static_cast<pid_t>(pid));
  return now == 0 || start == 0 || now == start;
}

std::string RandomHex64(std::mt19937_64& rng) { return HexId(rng()); }

bool IsSha(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_STRING || r->len != 40) return false;
  for (size_t i = 0; i < 40; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(r->str[i]))) return false;
  return true;
}

struct Change {
  uint32_t op;
  uint64_t id;
  std::string data;
};

// One shard of the fleet: the stream, counter, epoch and current-value keys
// of the IDs whose top bits are its index, all under one hash tag (one
// slot of a Redis Cluster). Every change of one ID goes through one shard,
// so the order of each ID's changes is its shard's stream order.
struct Shard {
  uint32_t index = 0;
  uint64_t first = 0, last = UINT64_MAX;  // the IDs it carries
  std::string stream, seqKey, epochKey, keyPrefix;
  // Under the agent's stateMu_.
  std::string movedHost;  // where MOVED sent the shard's slot ("" none)
  int movedPort = 0;
  std::string epoch;  // the shard's epoch once in step with it; "" stops publishing
  std::unordered_map<uint64_t, uint32_t> inflight;  // own changes sent, echo not yet seen
  std::atomic<bool> epochStale{false};
  std::atomic<bool> connected{false};
  // The shard's applier's own; posMu guards them against the status writer.
  std::mutex posMu;
  StreamPos pos;
  uint64_t n = 0;
  // The epoch the position belongs to: the epoch itself, or "#" and its
  // digest when the position was kept from an earlier run ("" none).
  std::string posEpoch;
  std::vector<uint8_t> applyBuf;
};

uint64_t EpochDigest(std::string_view epoch) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : epoch) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

bool EpochMatches(const std::string& posEpoch, const std::string& epoch) {
  if (posEpoch.empty()) return false;
  if (posEpoch[0] != '#') return posEpoch == epoch;
  return posEpoch == "#" + HexId(EpochDigest(epoch));
}

#ifdef PROP_FEED_CURSOR
// The positions of every shard, kept in the live feed between runs.
constexpr uint32_t kCursorMagic = 0x31435354;  // "TSC1"
struct CursorHead {
  uint32_t magic, shards;
};
struct CursorShard {
  uint64_t epochDigest, n, ms, seq;
};
#endif

class Agent {
 public:
  Agent(tavo::Database& db, const AgentOptions& o) : db_(db), o_(o), rng_(std::random_device{}()) {
    const uint32_t s = o.shards;
    bits_ = 0;
    while ((1u << bits_) < s) ++bits_;
    for (uint32_t j = 0; j < s; ++j) {
      auto sh = std::make_unique<Shard>();
      sh->index = j;
      const std::string tag = "tavo:{" + ShardTag(o.fleet, s, j) + "}:";
      sh->stream = tag + "s";
      sh->seqKey = tag + "n";
      sh->epochKey = tag + "e";
      sh->keyPrefix = tag + "k:";
      if (bits_) {
        sh->first = uint64_t{j} << (64 - bits_);
        sh->last = sh->first | (UINT64_MAX >> bits_);
      }
      shards_.push_back(std::move(sh));
    }
    // The fleet's own key (its shard count) has the bare fleet's tag: with
    // one shard, that shard's slot.
    meta_.stream = "tavo:{" + o.fleet + "}:s";
    shardsKey_ = "tavo:{" + o.fleet + "}:shards";
    node_ = rng_();
    nodeHex_ = HexId(node_);
  }

  int Run(std::string* error);

 private:
  // --- the database, one call at a time ---
  tERROR SetProp(uint32_t prop, const void* buf, uint32_t size) {
    std::lock_guard<std::mutex> g(dbMu_);
    return dv_property_set(db_.get(), prop, buf, size, nullptr);
  }
  tERROR GetProp(uint32_t prop, void* buf, uint32_t size, uint32_t* got = nullptr) {
    std::lock_guard<std::mutex> g(dbMu_);
    uint32_t n = 0;
    tERROR e = dv_property_get(db_.get(), prop, buf, size, &n);
    if (got) *got = n;
    return e;
  }
  tERROR Apply(Shard& sh, uint32_t op, uint64_t id, std::string_view data);
  bool Claim(std::string* error);
  void ReadCursor();
  void WriteStatus(bool final);
  std::string PositionText();

  Shard& ShardOfId(uint64_t id) { return *shards_[tavo_cluster_of(id, bits_)]; }

  // --- Redis ---
  bool Connect(Shard& sh, Link& link, int attempt);
  // The primary the sentinels name, asked in turn.
  bool Primary(std::string* host, int* port, bool note);
  // A command on a shard's keys, following a Redis Cluster's
  // redirections: MOVED makes the named node the one to connect to for
  // the shard (the link is closed, null returned: the caller reconnects),
  // ASK runs the command once on the named node after ASKING, TRYAGAIN
  // waits a little.
  Reply Call(Shard& sh, Link& link, const std::vector<std::string_view>& args, int ioTimeoutMs);
  bool LoadScripts(Link& link, std::string* publishSha, std::string* initSha);
  // Every agent of a fleet must split it into as many shards: the first
  // to come records its count, the others compare. False when the link
  // broke or the count differs (then the agent stops).
  bool CheckShards(Link& shard0);
  // Epoch, counter and last ID of a shard; false on a broken link.
  bool Init(Shard& sh, Link& link, const std::string& sha, std::string* epoch, uint64_t* n,
            StreamPos* last);
  // Publishes 'changes' (all of the shard) under 'epoch'. 1 done, 0 the
  // epoch changed, -1 the link broke.
  int Publish(Shard& sh, Link& link, const std::string& sha, const std::string& epoch,
              const std::vector<Change>& changes);
  // Publish in two halves: the command's arguments (views into 'call'),
  // and what its answer means.
  struct PublishCall {
    std::vector<std::string> hex, keys;
    std::string maxLen, ttl, nkeys;
    std::vector<std::string_view> args;
  };
  void PublishArgs(Shard& sh, const std::string& sha, const std::string& epoch,
                   const std::vector<Change>& changes, PublishCall* call);
  int PublishAnswer(Link& link, const Reply& r);
  bool Resync(Shard& sh, Link& link, const std::string& publishSha, const std::string& initSha);
  void Note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Skip(const std::string& where, const std::string& why);
  // The state line of -v, once a second.
  void PrintState(uint64_t now);
  void Backoff(int attempt);

  void PublisherLoop();
  void ApplierLoop(Shard& sh);
  // The feed's changes into 'out' (a range becomes the range's records).
  bool Drain(std::vector<Change>* out, bool* any);

  tavo::Database& db_;
  AgentOptions o_;
  std::mutex dbMu_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
  uint32_t dataSize_ = 0;
  uint32_t bits_ = 0;  // shards = 1 << bits_
  std::vector<std::unique_ptr<Shard>> shards_;
  Shard meta_;  // routes the fleet's own key
  std::string shardsKey_;
  uint64_t node_ = 0;
  std::string nodeHex_;
  uint64_t startTime_ = 0;

  // Shared between the threads.
  std::mutex stateMu_;
  std::mutex fatalMu_;
  std::string fatal_;  // why the agent stopped by itself
  // Set once the fleet's shard count was found to be this agent's: no
  // shard is read or written before.
  std::atomic<bool> shardsChecked_{false};
  std::atomic<uint64_t> sent_{0}, applied_{0}, skipped_{0}, resyncs_{0};
  std::atomic<uint64_t> bytesOut_{0}, bytesIn_{0};
  std::atomic<bool> connected_{false};  // every shard's applier connected
  std::atomic<uint64_t> sinceMs_{0};
  std::atomic<uint32_t> lagMs_{0};
  // The status writer's own.
  uint64_t lastPrintMs_ = 0;
  std::vector<uint8_t> drainBuf_;  // the publisher's
};

void Agent::Note(const char* fmt, ...) {
  if (o_.verbosity < 1) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "tavo sync: %s\n", line);
}

std::string Agent::PositionText() {
  if (shards_.size() == 1) {
    Shard& sh = *shards_[0];
    std::lock_guard<std::mutex> g(sh.posMu);
    return sh.posEpoch.empty() ? std::string("none") : sh.pos.Text();
  }
  // The newest position of any shard stands for all of them.
  StreamPos newest;
  size_t placed = 0;
  for (auto& p : shards_) {
    std::lock_guard<std::mutex> g(p->posMu);
    if (p->posEpoch.empty()) continue;
    ++placed;
    if (newest < p->pos) newest = p->pos;
  }
  return std::to_string(shards_.size()) + " shards, " + std::to_string(placed) +
         " placed, newest " + newest.Text();
}

void Agent::PrintState(uint64_t now) {
  if (o_.verbosity < 1 || now - lastPrintMs_ < 1000) return;
  lastPrintMs_ = now;
  uint64_t n = 0;
  for (auto& p : shards_) {
    std::lock_guard<std::mutex> g(p->posMu);
    n += p->n;
  }
  std::fprintf(stderr,
               "tavo sync: %s: %s, position %s (#%llu), lag %u ms, sent %llu, applied %llu, "
               "skipped %llu, resyncs %llu, wire %llu B out %llu B in\n",
               o_.file.c_str(), connected_.load() ? "connected" : "not connected",
               PositionText().c_str(), static_cast<unsigned long long>(n), lagMs_.load(),
               static_cast<unsigned long long>(sent_.load()),
               static_cast<unsigned long long>(applied_.load()),
               static_cast<unsigned long long>(skipped_.load()),
               static_cast<unsigned long long>(resyncs_.load()),
               static_cast<unsigned long long>(bytesOut_.load()),
               static_cast<unsigned long long>(bytesIn_.load()));
}

void Agent::Skip(const std::string& where, const std::string& why) {
  const uint64_t n = ++skipped_;
  // Every reason is counted; the first ten and then one in a thousand are
  // written out, so a hostile server cannot flood the log.
  if (n <= 10 || n % 1000 == 0)
    std::fprintf(stderr, "tavo sync: %s: skipped entry %s: %s (%llu skipped)\n",
                 o_.file.c_str(), where.c_str(), why.c_str(), static_cast<unsigned long long>(n));
}

void Agent::Backoff(int attempt) {
  int wait = 50 << (attempt < 5 ? attempt : 5);
  if (wait > kMaxBackoffMs) wait = kMaxBackoffMs;
  int jitter;
  {
    std::lock_guard<std::mutex> g(rngMu_);
    jitter = static_cast<int>(rng_() % static_cast<uint64_t>(wait / 2 + 1));
  }
  const int total = wait / 2 + jitter;
  for (int slept = 0; slept < total && !g_stop.load(); slept += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

tERROR Agent::Apply(Shard& sh, uint32_t op, uint64_t id, std::string_view data) {
  // The shard applier's own buffer, kept: an apply per fleet entry.
  std::vector<uint8_t>& buf = sh.applyBuf;
  buf.resize(sizeof(TavoFeedChange) + data.size());
  TavoFeedChange c{id, 0, op == kOpPut ? TAVO_FEED_OP_PUT : TAVO_FEED_OP_DELETE,
                   static_cast<uint32_t>(data.size())};
  std::memcpy(buf.data(), &c, sizeof c);
  if (!data.empty()) std::memcpy(buf.data() + sizeof c, data.data(), data.size());
  tERROR e = 0;
  for (int tries = 0; tries < kApplyTries && !g_stop.load(); ++tries) {
    e = SetProp(PROP_FEED_APPLY, buf.data(), static_cast<uint32_t>(buf.size()));
    if (e >= 0 || e == errNOT_FOUND) return e;
    if (e != errDV_TIMEOUT) break;
  }
  return e;
}

bool Agent::Claim(std::string* error) {
  TavoFeedStatus prior{};
  tERROR e = GetProp(PROP_FEED_AGENT, &prior, sizeof prior);
  uint32_t replace = 0;
  if (e >= 0 && prior.dwPid != 0) {
    if (prior.dwPid != static_cast<uint32_t>(::getpid()) &&
        AgentAlive(prior.dwPid, prior.qwStartTime)) {
      *error = "the database has an agent already (pid " + std::to_string(prior.dwPid) + ")";
      return false;
    }
    replace = prior.dwPid;
  }
  TavoFeedClaim claim{};
  claim.dwSize = sizeof claim;
  claim.dwPid = static_cast<uint32_t>(::getpid());
  claim.dwReplacePid = replace;
  claim.qwStartTime = startTime_;
  std::snprintf(claim.szFleet, sizeof claim.szFleet, "%s", o_.fleet.c_str());
  e = SetProp(PROP_FEED_AGENT, &claim, sizeof claim);
  if (e == errOBJECT_ALREADY_EXISTS) {
    *error = "the database has an agent already";
    return false;
  }
  if (e < 0) {
    *error = std::string("cannot turn the change feed on: ") + dv_error_name(e);
    return false;
  }
  TavoFeedStatus now{};
  if (GetProp(PROP_FEED_AGENT, &now, sizeof now) >= 0 && o_.fleet == now.szFleet) {
    StreamPos p;
    // One shard: its position is the status's, as every agent of a fleet
    // of one stream has kept it.
    if (shards_.size() == 1 && now.szEpoch[0] && ParseStreamPos(now.szPosition, &p)) {
      Shard& sh = *shards_[0];
      sh.pos = p;
      sh.n = now.qwSequence;
      sh.posEpoch = now.szEpoch;
    }
    if (shards_.size() > 1) ReadCursor();
    sent_ = now.qwSent;
    applied_ = now.qwApplied;
    skipped_ = now.qwSkipped;
    resyncs_ = now.qwResyncs;
  }
  return true;
}

void Agent::ReadCursor() {
#ifdef PROP_FEED_CURSOR
  std::vector<uint8_t> buf(sizeof(CursorHead) + shards_.size() * sizeof(CursorShard));
  uint32_t got = 0;
  if (GetProp(PROP_FEED_CURSOR, buf.data(), static_cast<uint32_t>(buf.size()), &got) < 0 ||
      got != buf.size())
    return;
  CursorHead h;
  std::memcpy(&h, buf.data(), sizeof h);
  // Kept by a run with another shard count: its positions are of other
  // streams.
  if (h.magic != kCursorMagic || h.shards != shards_.size()) return;
  for (size_t j = 0; j < shards_.size(); ++j) {
    CursorShard c;
    std::memcpy(&c, buf.data() + sizeof h + j * sizeof c, sizeof c);
    if (c.epochDigest == 0) continue;
    Shard& sh = *shards_[j];
    sh.pos = StreamPos{c.ms, c.seq};
    sh.n = c.n;
    sh.posEpoch = "#" + HexId(c.epochDigest);
  }
#endif
}

void Agent::WriteStatus(bool final) {
  TavoFeedStatus s{};
  s.dwSize = sizeof s;
  s.dwPid = final ? 0 : static_cast<uint32_t>(::getpid());
  s.bConnected = connected_.load() && !final;
  s.dwLagMs = lagMs_.load();
  s.qwSinceMs = sinceMs_.load();
  s.qwHeartbeatMs = NowMs();
  s.qwSent = sent_.load();
  s.qwApplied = applied_.load();
  s.qwSkipped = skipped_.load();
  s.qwResyncs = resyncs_.load();
  if (shards_.size() == 1) {
    Shard& sh = *shards_[0];
    std::lock_guard<std::mutex> g(sh.posMu);
    if (!sh.posEpoch.empty() && sh.posEpoch[0] != '#') {
      std::snprintf(s.szPosition, sizeof s.szPosition, "%s", sh.pos.Text().c_str());
      std::snprintf(s.szEpoch, sizeof s.szEpoch, "%s", sh.posEpoch.c_str());
      s.qwSequence = sh.n;
    }
  } else {
    // Shown by tavo info; no epoch, so that an agent of one shard never
    // takes it for its position.
    std::snprintf(s.szPosition, sizeof s.szPosition, "%s", PositionText().c_str());
#ifdef PROP_FEED_CURSOR
    std::vector<uint8_t> buf(sizeof(CursorHead) + shards_.size() * sizeof(CursorShard));
    const CursorHead h{kCursorMagic, static_cast<uint32_t>(shards_.size())};
    std::memcpy(buf.data(), &h, sizeof h);
    for (size_t j = 0; j < shards_.size(); ++j) {
      Shard& sh = *shards_[j];
      CursorShard c{};
      {
        std::lock_guard<std::mutex> g(sh.posMu);
        if (sh.posEpoch.empty()) {
        } else if (sh.posEpoch[0] == '#') {
          uint64_t d = 0;
          if (ParseHexId(std::string_view(sh.posEpoch).substr(1), &d)) c.epochDigest = d;
        } else {
          c.epochDigest = EpochDigest(sh.posEpoch);
        }
        c.n = sh.n;
        c.ms = sh.pos.ms;
        c.seq = sh.pos.seq;
      }
      std::memcpy(buf.data() + sizeof h + j * sizeof c, &c, sizeof c);
    }
    (void)SetProp(PROP_FEED_CURSOR, buf.data(), static_cast<uint32_t>(buf.size()));
#endif
  }
  (void)SetProp(PROP_FEED_STATUS, &s, sizeof s);
}

bool Agent::Primary(std::string* host, int* port, bool note) {
  for (const auto& [sHost, sPort] : o_.sentinels) {
    Link s;
    if (!s.Connect(sHost, sPort, o_.timeoutMs, o_.timeoutMs, "")) {
      if (note) Note("sentinel %s:%d: %s", sHost.c_str(), sPort, s.error().c_str());
      continue;
    }
    Reply r = s.Command({"SENTINEL", "get-master-addr-by-name", o_.master});
    if (r && ParsePrimary(r.get(), host, port)) return true;
    if (note)
      Note("sentinel %s:%d does not name a primary of %s", sHost.c_str(), sPort,
           o_.master.c_str());
  }
  return false;
}

Reply Agent::Call(Shard& sh, Link& link, const std::vector<std::string_view>& args,
                  int ioTimeoutMs) {
  Reply r;
  for (int tries = 0; tries < kRedirectTries; ++tries) {
    r = link.Command(args);
    if (!r || r->type != REDIS_REPLY_ERROR) return r;
    const std::string_view e(r->str, r->len);
    std::string host;
    int port = 0;
    if (e.starts_with("TRYAGAIN")) {  // a slot's keys half migrated
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const bool moved = e.starts_with("MOVED ");
    if (!moved && !e.starts_with("ASK ")) return r;
    if (!ParseRedirect(e, &host, &port)) {
      Note("a redirection not in form: %.*s", static_cast<int>(e.size()), e.data());
      link.Close();
      return nullptr;
    }
    if (moved) {
      {
        std::lock_guard<std::mutex> g(stateMu_);
        sh.movedHost = host;
        sh.movedPort = port;
      }
      Note("the fleet's keys moved to %s:%d", host.c_str(), port);
      link.Close();
      return nullptr;
    }
    // Migrating: this command once on the node the keys go to.
    Link other;
    std::string publishSha, initSha;
    if (!other.Connect(host, port, o_.timeoutMs, ioTimeoutMs, o_.password) ||
        !LoadScripts(other, &publishSha, &initSha))
      return r;
    Reply asking = other.Command({"ASKING"});
    if (!asking || asking->type == REDIS_REPLY_ERROR) return r;
    return other.Command(args);
  }
  return r;
}

bool Agent::Connect(Shard& sh, Link& link, int attempt) {
  if (attempt > 0) Backoff(attempt);
  if (g_stop.load()) return false;
  std::string host = o_.host;
  int port = o_.port;
  std::string movedHost;
  int movedPort = 0;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    movedHost = sh.movedHost;
    movedPort = sh.movedPort;
  }
  if (!movedHost.empty()) {
    host = movedHost;
    port = movedPort;
  } else if (!o_.sentinels.empty() && !Primary(&host, &port, attempt == 0)) {
    return false;
  }
  if (!link.Connect(host, port, o_.timeoutMs, o_.timeoutMs, o_.password)) {
    if (attempt == 0) Note("%s:%d: %s", host.c_str(), port, link.error().c_str());
    if (!movedHost.empty()) {
      // The node MOVED named is gone: back to the configured one.
      std::lock_guard<std::mutex> g(stateMu_);
      if (sh.movedHost == movedHost && sh.movedPort == movedPort) sh.movedHost.clear();
    }
    return false;
  }
  if (!o_.sentinels.empty()) {
    // A failover in progress: the old primary may still answer, as a
    // replica now; writes go only to the primary.
    Reply role = link.Command({"ROLE"});
    if (!role || role->type != REDIS_REPLY_ARRAY || role->elements < 1 || !role->element[0] ||
        role->element[0]->type != REDIS_REPLY_STRING ||
        std::string_view(role->element[0]->str, role->element[0]->len) != "master") {
      if (attempt == 0) Note("%s:%d is not the primary of %s", host.c_str(), port, o_.master.c_str());
      link.Close();
      return false;
    }
    Note("primary of %s at %s:%d", o_.master.c_str(), host.c_str(), port);
  }
  return true;
}

bool Agent::LoadScripts(Link& link, std::string* publishSha, std::string* initSha) {
  Reply a = link.Command({"SCRIPT", "LOAD", kPublishScript});
  if (!a) return false;
  Reply b = link.Command({"SCRIPT", "LOAD", kInitScript});
  if (!b) return false;
  if (!IsSha(a.get()) || !IsSha(b.get())) {
    Note("the server did not load the scripts");
    link.Close();
    return false;
  }
  publishSha->assign(a->str, a->len);
  initSha->assign(b->str, b->len);
  return true;
}

bool Agent::CheckShards(Link& shard0) {
  Link own;
  Link* link = &shard0;
  Shard& route = shards_.size() == 1 ? *shards_[0] : meta_;
  if (shards_.size() > 1) {
    if (!Connect(meta_, own, 0)) return false;
    link = &own;
  }
  const std::string count = std::to_string(shards_.size());
  Reply set = Call(route, *link, {"SET", shardsKey_, count, "NX"}, o_.timeoutMs);
  if (!set) return false;
  Reply got = Call(route, *link, {"GET", shardsKey_}, o_.timeoutMs);
  if (!got) return false;
  if (got->type != REDIS_REPLY_STRING || std::string_view(got->str, got->len) == count) {
    shardsChecked_ = true;
    return true;  // (nil: gone meanwhile, Redis lost its data; the next connect sets it)
  }
  std::lock_guard<std::mutex> g(fatalMu_);
  fatal_ = "the fleet " + o_.fleet + " runs with " +
           std::string(got->str, std::min<size_t>(got->len, 20)) + " shards (" + shardsKey_ +
           "), not " + count + ": every agent of a fleet needs the same --shards";
  g_stop = true;
  return false;
}

bool Agent::Init(Shard& sh, Link& link, const std::string& sha, std::string* epoch, uint64_t* n,
                 StreamPos* last) {
  std::string proposal;
  {
    std::lock_guard<std::mutex> g(rngMu_);
    proposal = RandomHex64(rng_);
  }
  Reply r = Call(sh, link, {"EVALSHA", sha, "3", sh.stream, sh.seqKey, sh.epochKey, proposal},
                 o_.timeoutMs);
  if (!r) return false;
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || !r->element[0] || !r->element[1] ||
      !r->element[2] || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_STRING || r->element[2]->type != REDIS_REPLY_STRING ||
      r->element[0]->len == 0 || r->element[0]->len >= TAVO_FEED_POSITION_CHARS ||
      !ParseDecimal({r->element[1]->str, r->element[1]->len}, n) ||
      !ParseStreamPos({r->element[2]->str, r->element[2]->len}, last)) {
    Note("the fleet's state is not in form");
    link.Close();
    return false;
  }
  epoch->assign(r->element[0]->str, r->element[0]->len);
  return true;
}

void Agent::PublishArgs(Shard& sh, const std::string& sha, const std::string& epoch,
                        const std::vector<Change>& changes, PublishCall* call) {
  call->hex.clear();
  call->keys.clear();
  for (const Change& c : changes) call->hex.push_back(HexId(c.id));
  call->maxLen = std::to_string(o_.streamLen);
  call->ttl = std::to_string(o_.ttlSeconds);
  // Every key the script writes is named in KEYS, as a Redis Cluster
  // requires (all share the shard's hash tag, so one slot).
  for (size_t i = 0; i < changes.size(); ++i) call->keys.push_back(sh.keyPrefix + call->hex[i]);
  call->nkeys = std::to_string(3 + changes.size());
  std::vector<std::string_view>& args = call->args;
  args = {"EVALSHA", sha, call->nkeys, sh.stream, sh.seqKey, sh.epochKey};
  args.insert(args.end(), call->keys.begin(), call->keys.end());
  args.insert(args.end(), {epoch, call->maxLen, call->ttl, nodeHex_});
  for (size_t i = 0; i < changes.size(); ++i) {
    args.push_back(changes[i].op == kOpPut ? "p" : "d");
    args.push_back(call->hex[i]);
    args.push_back(changes[i].data);
  }
}

int Agent::PublishAnswer(Link& link, const Reply& r) {
  if (!r) return -1;
  if (r->type == REDIS_REPLY_ARRAY && r->elements >= 1 && r->element[0] &&
      r->element[0]->type == REDIS_REPLY_INTEGER) {
    if (r->element[0]->integer == 1) return 1;
    if (r->element[0]->integer == 0) return 0;
  }
  Note("publish: an answer not in form%s%.*s", r->type == REDIS_REPLY_ERROR ? ": " : "",
       r->type == REDIS_REPLY_ERROR ? static_cast<int>(r->len) : 0,
       r->type == REDIS_REPLY_ERROR ? r->str : "");
  link.Close();
  return -1;
}

int Agent::Publish(Shard& sh, Link& link, const std::string& sha, const std::string& epoch,
                   const std::vector<Change>& changes) {
  if (changes.empty()) return 1;
  PublishCall call;
  PublishArgs(sh, sha, epoch, changes, &call);
  return PublishAnswer(link, Call(sh, link, call.args, o_.timeoutMs));
}

bool Agent::Drain(std::vector<Change>* out, bool* any) {
  out->clear();
  *any = false;
  const size_t one = sizeof(TavoFeedChange) + ((dataSize_ + 7u) & ~7u);
  std::vector<uint8_t>& buf = drainBuf_;  // the publisher's own, kept
  buf.resize(sizeof(TavoFeedBatch) + kMaxBatch * one);
  tERROR e = GetProp(PROP_FEED_CHANGES, buf.data(), static_cast<uint32_t>(buf.size()));
  if (e < 0) return false;
  TavoFeedBatch batch;
  std::memcpy(&batch, buf.data(), sizeof batch);
  size_t at = sizeof batch;
  for (uint32_t i = 0; i < batch.dwCount && at + sizeof(TavoFeedChange) <= batch.dwBytes; ++i) {
    TavoFeedChange c;
    std::memcpy(&c, buf.data() + at, sizeof c);
    at += sizeof c;
    *any = true;
    if (c.dwOp == TAVO_FEED_OP_RANGE) {
      // The ring overflowed: every record of the range goes out as it is.
      std::vector<uint8_t> data(dataSize_);
      uint64_t from = c.qwId;
      for (;;) {
        uint64_t id = 0;
        tavo::Status s;
        {
          std::lock_guard<std::mutex> g(dbMu_);
          s = db_.Next(from, &id, data);
        }
        if (!s.ok() || id > c.qwLast) break;
        out->push_back({kOpPut, id, std::string(data.begin(), data.end())});
        if (id == UINT64_MAX) break;
        from = id + 1;
      }
      Note("the change feed of %016llX..%016llX overflowed: its records published again",
           static_cast<unsigned long long>(c.qwId), static_cast<unsigned long long>(c.qwLast));
      continue;
    }
    if (c.dwOp == TAVO_FEED_OP_RECHECK) {
      // Maybe older than a change of it already sent: the record as it is.
      std::vector<uint8_t> data(dataSize_);
      tavo::Status s;
      {
        std::lock_guard<std::mutex> g(dbMu_);
        s = db_.Get(c.qwId, data);
      }
      if (s.ok())
        out->push_back({kOpPut, c.qwId, std::string(data.begin(), data.end())});
      else if (s.notFound() && c.qwLast == TAVO_FEED_OP_DELETE)
        out->push_back({kOpDelete, c.qwId, std::string()});
      continue;
    }
    const char* data = reinterpret_cast<const char*>(buf.data() + at);
    at += (c.dwSize + 7u) & ~7u;
    out->push_back({c.dwOp == TAVO_FEED_OP_PUT ? kOpPut : kOpDelete, c.qwId,
                    std::string(data, c.dwOp == TAVO_FEED_OP_PUT ? c.dwSize : 0)});
  }
  return true;
}

void Agent::PublisherLoop() {
  const size_t s = shards_.size();
  std::vector<Link> links(s);
  std::vector<std::string> publishSha(s), initSha(s);
  std::vector<int> attempt(s, 0);
  std::vector<Change> pending;
  // The drained batch split by shard; a shard's part is published once
  // (done), and the feed is committed when every part is.
  std::vector<std::vector<Change>> parts(s);
  std::vector<char> done(s, 1), counted(s, 0), sending(s, 0);
  std::vector<std::string> epochs(s);
  std::vector<PublishCall> calls(s);
  std::vector<std::pair<uint64_t, uint64_t>> bytesBefore(s);
  bool havePending = false;
  bool full = false;
  while (!g_stop.load()) {
    if (!havePending) {
      if (!full) std::this_thread::sleep_for(std::chrono::microseconds(kDrainEveryUs));
      bool any = false;
      full = false;
      if (!Drain(&pending, &any)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!any) continue;
      full = pending.size() >= kMaxBatch / 2;
      if (pending.empty()) {  // only records since evicted
        (void)SetProp(PROP_FEED_CHANGES, "\1\0\0\0", 4);
        continue;
      }
      for (auto& p : parts) p.clear();
      for (Change& c : pending) parts[tavo_cluster_of(c.id, bits_)].push_back(std::move(c));
      for (size_t j = 0; j < s; ++j) {
        done[j] = parts[j].empty();
        counted[j] = 0;
      }
      havePending = true;
    }
    // Every shard's part is sent before any answer is read: shards on
    // one server or on several cost one round trip together. An answer
    // that redirects (a slot moving) is followed by Publish's own way.
    bool allDone = true, progress = false;
    for (size_t j = 0; j < s && !g_stop.load(); ++j) {
      sending[j] = 0;
      if (done[j]) continue;
      Shard& sh = *shards_[j];
      allDone = false;
      {
        std::lock_guard<std::mutex> g(stateMu_);
        epochs[j] = sh.epoch;
      }
      if (epochs[j].empty()) continue;  // its applier is not in step yet
      Link& link = links[j];
      if (!link.connected()) {
        if (!Connect(sh, link, attempt[j]++) || !LoadScripts(link, &publishSha[j], &initSha[j]))
          continue;
        attempt[j] = 0;
      }
      if (!counted[j]) {
        std::lock_guard<std::mutex> g(stateMu_);
        for (const Change& c : parts[j]) ++sh.inflight[c.id];
        counted[j] = 1;
      }
      bytesBefore[j] = {link.bytesOut(), link.bytesIn()};
      PublishArgs(sh, publishSha[j], epochs[j], parts[j], &calls[j]);
      link.Append(calls[j].args);
      sending[j] = link.Send() ? 1 : 0;
      if (!sending[j]) Note("publish: %s", link.error().c_str());
    }
    for (size_t j = 0; j < s; ++j) {
      if (!sending[j]) continue;
      Shard& sh = *shards_[j];
      Link& link = links[j];
      Reply answer = link.Receive();
      int r;
      if (answer && answer->type == REDIS_REPLY_ERROR &&
          (std::string_view(answer->str, answer->len).starts_with("MOVED ") ||
           std::string_view(answer->str, answer->len).starts_with("ASK ") ||
           std::string_view(answer->str, answer->len).starts_with("TRYAGAIN")))
        r = Publish(sh, link, publishSha[j], epochs[j], parts[j]);
      else
        r = PublishAnswer(link, answer);
      bytesOut_ += link.bytesOut() - bytesBefore[j].first;
      bytesIn_ += link.bytesIn() - bytesBefore[j].second;
      if (r == 1) {
        sent_ += parts[j].size();
        done[j] = 1;
        progress = true;
      } else if (r == 0) {
        // The shard's epoch moved on: its applier resynchronises, then
        // this part goes out under the new one.
        {
          std::lock_guard<std::mutex> g(stateMu_);
          if (sh.epoch == epochs[j]) sh.epoch.clear();
        }
        sh.epochStale = true;
      } else {
        if (link.connected()) link.Close();
        Note("publish: %s", link.error().c_str());
      }
    }
    bool finished = true;
    for (size_t j = 0; j < s; ++j) finished = finished && done[j];
    if (finished) {
      uint32_t commit = 1;
      (void)SetProp(PROP_FEED_CHANGES, &commit, sizeof commit);
      havePending = false;
    } else if (!allDone && !progress) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

bool Agent::Resync(Shard& sh, Link& link, const std::string& publishSha,
                   const std::string& initSha) {
  std::string epoch;
  uint64_t n = 0;
  StreamPos last;
  if (!Init(sh, link, initSha, &epoch, &n, &last)) return false;
  Note("resynchronising shard %u from the fleet's keys (epoch %s, entry %s)", sh.index,
       epoch.c_str(), last.Text().c_str());
  // Echoes of what was sent before this point will not be read: a count
  // left for them would make a later echo of the same ID look older than
  // it is. A count missing only costs an apply.
  {
    std::lock_guard<std::mutex> g(stateMu_);
    sh.inflight.clear();
  }
  std::unordered_set<uint64_t> remote;
  std::string cursor = "0";
  const std::string match = sh.keyPrefix + "*";
  do {
    Reply r = Call(sh, link, {"SCAN", cursor, "MATCH", match, "COUNT", "1000"}, o_.timeoutMs);
    if (!r) return false;
    uint64_t next = 0;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !r->element[0] ||
        r->element[0]->type != REDIS_REPLY_STRING ||
        !ParseDecimal({r->element[0]->str, r->element[0]->len}, &next) || !r->element[1] ||
        r->element[1]->type != REDIS_REPLY_ARRAY) {
      Note("resync: SCAN answered out of form");
      link.Close();
      return false;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    std::vector<std::string_view> keys;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < r->element[1]->elements; ++i) {
      const redisReply* k = r->element[1]->element[i];
      uint64_t id = 0;
      if (!k || k->type != REDIS_REPLY_STRING || !DecodeKey({k->str, k->len}, sh.keyPrefix, &id)) {
        Skip("key", "a key not of the fleet's form");
        continue;
      }
      if (id < sh.first || id > sh.last) {
        Skip(std::string(k->str, k->len), "an ID of another shard");
        continue;
      }
      keys.push_back({k->str, k->len});
      ids.push_back(id);
    }
    if (keys.empty()) continue;
    std::vector<std::string_view> mget = {"MGET"};
    mget.insert(mget.end(), keys.begin(), keys.end());
    Reply v = Call(sh, link, mget, o_.timeoutMs);
    if (!v) return false;
    if (v->type != REDIS_REPLY_ARRAY || v->elements != keys.size()) {
      Note("resync: MGET answered out of form");
      link.Close();
      return false;
    }
    for (size_t i = 0; i < keys.size() && !g_stop.load(); ++i) {
      const redisReply* val = v->element[i];
      if (!val || val->type == REDIS_REPLY_NIL) continue;  // expired meanwhile
      uint32_t op = 0;
      std::string_view data;
      const char* why = "not a string";
      if (val->type != REDIS_REPLY_STRING ||
          !DecodeValue({val->str, val->len}, dataSize_, &op, &data, &why)) {
        Skip(std::string(keys[i]), why);
        continue;
      }
      remote.insert(ids[i]);
      tERROR e = Apply(sh, op, ids[i], data);
      if (e < 0 && e != errNOT_FOUND) Note("resync: %016llX not applied: %s",
                                           static_cast<unsigned long long>(ids[i]),
                                           dv_error_name(e));
    }
  } while (cursor != "0" && !g_stop.load());
  if (g_stop.load()) return false;

  // What this machine holds of the shard and Redis lacks goes out again,
  // so a fleet whose Redis lost its data heals from its machines.
  std::vector<Change> mine;
  std::vector<uint8_t> data(dataSize_);
  uint64_t from = sh.first;
  size_t republished = 0;
  auto flush = [&] {
    {
      std::lock_guard<std::mutex> g(stateMu_);
      for (const Change& c : mine) ++sh.inflight[c.id];
    }
    if (Publish(sh, link, publishSha, epoch, mine) != 1) return false;
    republished += mine.size();
    mine.clear();
    return true;
  };
  for (;;) {
    uint64_t id = 0;
    tavo::Status s;
    {
      std::lock_guard<std::mutex> g(dbMu_);
      s = db_.Next(from, &id, data);
    }
    if (!s.ok() || id > sh.last) break;
    if (!remote.count(id)) mine.push_back({kOpPut, id, std::string(data.begin(), data.end())});
    if (mine.size() == kMaxBatch && !flush()) return false;
    if (id == UINT64_MAX) break;
    from = id + 1;
  }
  if (!mine.empty() && !flush()) return false;
  sent_ += republished;
  {
    std::lock_guard<std::mutex> g(sh.posMu);
    sh.pos = last;
    sh.n = n;
    sh.posEpoch = epoch;
  }
  ++resyncs_;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    sh.epoch = epoch;
  }
  sh.epochStale = false;
  Note("resynchronised shard %u: %zu keys, %zu records published again", sh.index, remote.size(),
       republished);
  return true;
}

void Agent::ApplierLoop(Shard& sh) {
  Link link;
  std::string publishSha, initSha;
  int attempt = 0;
  std::vector<FleetEntry> entries;
  std::vector<SkippedEntry> skippedEntries;
  const std::string block = std::to_string(kReadBlockMs);
  while (!g_stop.load()) {
    if (sh.index != 0 && !shardsChecked_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!link.connected() || sh.epochStale.load()) {
      if (!link.connected()) {
        if (sh.connected.exchange(false)) Note("shard %u: connection lost: %s", sh.index,
                                                link.error().c_str());
        if (!Connect(sh, link, attempt++) || !LoadScripts(link, &publishSha, &initSha)) continue;
        if (sh.index == 0 && !CheckShards(link)) {
          link.Close();
          continue;
        }
        attempt = 0;
        sh.connected = true;
      }
      std::string epoch;
      uint64_t n = 0;
      StreamPos last;
      if (!Init(sh, link, initSha, &epoch, &n, &last)) continue;
      // Resume where this machine stood, unless Redis no longer has the
      // stream it stood in: another epoch, a counter or a last entry
      // behind the position (data lost, a failover to an older replica).
      bool resume;
      {
        std::lock_guard<std::mutex> g(sh.posMu);
        resume = EpochMatches(sh.posEpoch, epoch) && n >= sh.n && !(last < sh.pos);
        if (resume) sh.posEpoch = epoch;
      }
      if (!resume) {
        if (!Resync(sh, link, publishSha, initSha)) continue;
      } else {
        std::lock_guard<std::mutex> g(stateMu_);
        sh.epoch = epoch;
        sh.epochStale = false;
      }
    }
    if (!link.SetIoTimeout(kReadBlockMs + o_.timeoutMs)) continue;
    const std::string after = sh.pos.Text();
    const uint64_t beforeIn = link.bytesIn(), beforeOut = link.bytesOut();
    Reply r = Call(sh, link, {"XREAD", "COUNT", "1000", "BLOCK", block, "STREAMS", sh.stream, after},
                   kReadBlockMs + o_.timeoutMs);
    bytesIn_ += link.bytesIn() - beforeIn;
    bytesOut_ += link.bytesOut() - beforeOut;
    if (!r) continue;
    (void)link.SetIoTimeout(o_.timeoutMs);
    std::string fatal;
    // The skipped and the applied entries, merged back into stream order.
    if (!DecodeRead(r.get(), sh.stream, sh.pos, dataSize_, &entries, &skippedEntries, &fatal)) {
      Note("stream: %s", fatal.c_str());
      link.Close();
      continue;
    }
    size_t si = 0;
    bool gap = false;
    bool afterSkip = false;
    for (size_t ei = 0; ei <= entries.size() && !gap; ++ei) {
      while (si < skippedEntries.size() &&
             (ei == entries.size() || skippedEntries[si].pos < entries[ei].pos)) {
        Skip(skippedEntries[si].pos.Text(), skippedEntries[si].why);
        std::lock_guard<std::mutex> g(sh.posMu);
        sh.pos = skippedEntries[si].pos;
        afterSkip = true;
        ++si;
      }
      if (ei == entries.size()) break;
      const FleetEntry& e = entries[ei];
      if (e.n != sh.n + 1 && !(afterSkip && e.n > sh.n)) {
        // Entries between were trimmed away (or Redis started over).
        Note("shard %u: entry %s is number %llu, %llu expected: resynchronising", sh.index,
             e.pos.Text().c_str(), static_cast<unsigned long long>(e.n),
             static_cast<unsigned long long>(sh.n + 1));
        gap = true;
        break;
      }
      afterSkip = false;
      if (e.id < sh.first || e.id > sh.last) {
        Skip(e.pos.Text(), "an ID of another shard");
      } else {
        bool echoOfOlder = false;
        if (e.node == node_) {
          std::lock_guard<std::mutex> g(stateMu_);
          auto it = sh.inflight.find(e.id);
          if (it != sh.inflight.end()) {
            // A later change of this machine follows: applying this one
            // would only take the ID back for a moment.
            echoOfOlder = it->second > 1;
            if (--it->second == 0) sh.inflight.erase(it);
          }
        }
        if (!echoOfOlder) {
          tERROR res = Apply(sh, e.op, e.id, e.data);
          if (res < 0 && res != errNOT_FOUND)
            Note("entry %s not applied: %s", e.pos.Text().c_str(), dv_error_name(res));
        }
        ++applied_;
        const uint64_t now = NowMs();
        lagMs_ = now > e.pos.ms ? static_cast<uint32_t>(now - e.pos.ms) : 0;
      }
      std::lock_guard<std::mutex> g(sh.posMu);
      sh.pos = e.pos;
      sh.n = e.n;
    }
    if (gap) {
      sh.epochStale = true;
      std::lock_guard<std::mutex> g(sh.posMu);
      sh.posEpoch.clear();  // resynchronise, whatever the epoch says
    }
  }
}

int Agent::Run(std::string* error) {
  std::optional<uint32_t> size = db_.DataSize();
  if (!size) {
    *error = "the database has no shape";
    return 3;
  }
  dataSize_ = *size;
  startTime_ = ProcessStart(::getpid());
  if (!Claim(error)) return 3;
  Note("agent %d of fleet %s on %s:%d, %zu shard%s, records of %u bytes",
       static_cast<int>(::getpid()), o_.fleet.c_str(), o_.host.c_str(), o_.port, shards_.size(),
       shards_.size() == 1 ? "" : "s", dataSize_);
  sinceMs_ = NowMs();
  WriteStatus(false);
  std::thread publisher([this] { PublisherLoop(); });
  std::vector<std::thread> appliers;
  for (auto& sh : shards_) appliers.emplace_back([this, p = sh.get()] { ApplierLoop(*p); });
  // The status: connected when every shard's applier is; kept in the feed
  // every 100 ms for tavo info and the next run.
  uint64_t lastStatusMs = 0;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool all = true;
    for (auto& sh : shards_) all = all && sh->connected.load();
    const uint64_t now = NowMs();
    if (connected_.exchange(all) != all) {
      sinceMs_ = now;
      Note(all ? "connected" : "connection lost");
      lastStatusMs = 0;
    }
    if (now - lastStatusMs >= 100) {
      lastStatusMs = now;
      WriteStatus(false);
    }
    PrintState(now);
  }
  publisher.join();
  for (std::thread& t : appliers) t.join();
  WriteStatus(true);
  Note("stopped: sent %llu, applied %llu, skipped %llu",
       static_cast<unsigned long long>(sent_.load()),
       static_cast<unsigned long long>(applied_.load()),
       static_cast<unsigned long long>(skipped_.load()));
  std::lock_guard<std::mutex> g(fatalMu_);
  if (!fatal_.empty()) {
    *error = fatal_;
    return 2;
  }
  return 0;
}

}  // namespace

bool ParseEndpoint(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == text.npos || colon == 0) return false;
  uint64_t p = 0;
  if (!ParseDecimal(std::string_view(text).substr(colon + 1), &p) || p == 0 || p > 65535)
    return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(p);
  return true;
}

bool ParseEndpoints(const std::string& text, std::vector<std::pair<std::string, int>>* out) {
  out->clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == text.npos) end = text.size();
    std::pair<std::string, int> e;
    if (!ParseEndpoint(text.substr(at, end - at), &e.first, &e.second) || out->size() == 16)
      return false;
    out->push_back(std::move(e));
    at = end + 1;
  }
  return !out->empty();
}

uint32_t KeySlot(std::string_view tag) {
  // CRC16-CCITT (XMODEM), as a Redis Cluster hashes a key's tag.
  uint32_t crc = 0;
  for (unsigned char c : tag) {
    crc ^= uint32_t{c} << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  return crc & 16383;
}

std::string ShardTag(const std::string& fleet, uint32_t shards, uint32_t index) {
  if (shards <= 1) return fleet;
  // The shards take evenly spaced slots, one in each S-th of the slot
  // space, so that a cluster whose nodes hold equal ranges of slots gets
  // an equal share of them: the first suffix whose slot falls in the
  // shard's part.
  const uint32_t width = 16384 / shards, low = index * width;
  const std::string base = fleet + "/" + std::to_string(shards) + "." + std::to_string(index);
  for (uint32_t k = 0; k < 100000; ++k) {
    std::string tag = base + "." + std::to_string(k);
    const uint32_t slot = KeySlot(tag);
    if (slot >= low && slot < low + width) return tag;
  }
  return base;
}

bool ValidShards(uint32_t shards) {
  return shards >= 1 && shards <= kMaxShards && (shards & (shards - 1)) == 0;
}

bool ValidMasterName(const std::string& name) { return ValidFleetName(name); }

bool ValidFleetName(const std::string& name) {
  if (name.empty() || name.size() >= TAVO_FEED_FLEET_CHARS) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string* out, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    *why = "not owned by this user";
    return false;
  }
  if (st.st_mode & 077) {
    ::close(fd);
    *why = "others may read it (chmod 600 it)";
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const size_t end = text.find_first_of("\r\n");
  if (end != text.npos) text.resize(end);
  if (text.empty()) {
    *why = "it is empty";
    return false;
  }
  *out = std::move(text);
  return true;
}

int RunAgent(tavo::Database& db, const AgentOptions& options, std::string* error) {
  g_stop = false;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Agent agent(db, options);
  return agent.Run(error);
}

}  // namespace tavosync
