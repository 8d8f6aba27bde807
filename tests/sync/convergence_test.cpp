// Convergence under faults, checked against a model at the end: N
// machines (scopes of one host), each with an agent and a writer making
// random inserts, overwrites and deletes of one shared pool of IDs, while
// the test kills and restarts agents, stops Redis for longer than the
// agents' time-outs, kills and restarts Redis (with its append-only file,
// or without: its data lost), trims the stream past a stopped agent, and
// saves and reloads a machine's database under its agent.
//
// After the writes stop, every machine must hold exactly the IDs whose
// current-value key in Redis is a put, each with that key's value (the
// last write in Redis's order); an ID whose last write was a delete is held
// nowhere; with the append-only file, every ID a machine wrote has its key.
//
// TAVO_SYNC_SOAK_SECONDS lengthens the write phase (default 6 s).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tavo/client.hpp>

#include "agent.h"
#include "entry.h"
#include "resp.h"
#include "sync/sync_support.h"

namespace {

using synctest::On;
using testsupport::ScratchDir;

constexpr int kPool = 200;
constexpr uint32_t kDataSize = 16;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::atomic<bool> g_writerStop{false};
void WriterSignal(int) { g_writerStop = true; }

// A machine's writer: random changes of the pool until the deadline or
// SIGTERM; the IDs it changed go to 'out', one per line.
int Writer(const std::string& scope, const std::string& file, double seconds, uint64_t seed,
           const std::string& out) {
  setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1);
  struct sigaction sa{};
  sa.sa_handler = WriterSignal;
  sigaction(SIGTERM, &sa, nullptr);
  tavo::Host host;
  if (!host.LoadModule(TAVO_MODULE_PATH).ok()) return 2;
  tavo::Database db;
  if (!db.Create(host).ok() || !db.SetFileName(file).ok() || !db.InitDone().ok() ||
      !db.Load(file).ok())
    return 3;
  std::mt19937_64 rng(seed);
  std::set<uint64_t> written;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t counter = 0;
  while (!g_writerStop && std::chrono::steady_clock::now() < end) {
    const uint64_t id = Mix(rng() % kPool);
    tavo::Status s;
    if (rng() % 10 < 7) {
      uint8_t data[kDataSize] = {};
      std::snprintf(reinterpret_cast<char*>(data), sizeof data, "%s:%llu", scope.c_str() + scope.size() - 2,
                    static_cast<unsigned long long>(++counter));
      s = db.Put(id, data);
    } else {
      s = db.Delete(id);
    }
    if (s.ok() || s.notFound()) written.insert(id);
    std::this_thread::sleep_for(std::chrono::microseconds(400));
  }
  std::ofstream o(out, std::ios::app);
  for (uint64_t id : written) o << id << "\n";
  return 0;
}

struct Machine {
  std::string scope, file, log, written;
  pid_t agent = -1, writer = -1;
};

struct Param {
  int machines;
  bool aof;
  uint32_t shards;  // the fleet's streams
};

class Convergence : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    redis_ = std::make_unique<synctest::RedisServer>(dir_.path(), GetParam().aof);
    ASSERT_TRUE(redis_->Start());
    if (const char* s = std::getenv("TAVO_SYNC_SOAK_SECONDS")) seconds_ = std::atof(s);
    const int n = GetParam().machines;
    for (int k = 0; k < n; ++k) {
      Machine m;
      m.scope = "cv" + std::to_string(getpid()) + "m" + std::to_string(k);
      const std::string home = dir_.file("m" + std::to_string(k));
      mkdir(home.c_str(), 0700);
      m.file = home + "/db.tavo";
      m.log = home + "/agent.log";
      m.written = home + "/written";
      ASSERT_EQ(On(m.scope, {"create", m.file, "--data-size", std::to_string(kDataSize)}).code, 0);
      machines_.push_back(m);
    }
  }
  void TearDown() override {
    for (Machine& m : machines_) {
      if (m.writer > 0) testsupport::KillChild(m.writer);
      if (m.agent > 0) synctest::StopAgent(m.agent);
    }
  }

  void StartAgent(Machine& m) {
    m.agent = synctest::StartAgent(m.scope, m.file, redis_->endpoint(), fleet_, m.log,
                                   {"--no-save", "--timeout", "300", "--shards",
                                    std::to_string(GetParam().shards)});
  }
  // The keys of every shard of the fleet share a prefix of the shard's.
  std::vector<std::string> ShardTags() const {
    std::vector<std::string> tags;
    for (uint32_t j = 0; j < GetParam().shards; ++j)
      tags.push_back("tavo:{" + tavosync::ShardTag(fleet_, GetParam().shards, j) + "}:");
    return tags;
  }
  // Trims every shard's stream to nothing.
  void TrimStreams() {
    tavosync::Link link;
    ASSERT_TRUE(link.Connect("127.0.0.1", redis_->port(), 1000, 2000, ""));
    for (const std::string& tag : ShardTags())
      ASSERT_TRUE(link.Command({"XTRIM", tag + "s", "MAXLEN", "0"}));
  }
  void StartWriter(Machine& m, double seconds, uint64_t seed) {
    m.writer = testsupport::Spawn([m, seconds, seed] {
      return Writer(m.scope, m.file, seconds, seed, m.written);
    });
  }
  double Left() const {
    return seconds_ -
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void SleepUntil(double at) {
    while (Left() > seconds_ - at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // What a machine holds: ID -> data as hex.
  std::map<uint64_t, std::string> Holds(const Machine& m) {
    tooltest::Result r = On(m.scope, {"list", m.file});
    std::map<uint64_t, std::string> out;
    std::istringstream in(r.out);
    for (std::string id, data; in >> id >> data;) out[std::stoull(id, nullptr, 16)] = data;
    return out;
  }
  // The current-value keys: ID -> data as hex (put) or "" (delete).
  bool Keys(std::map<uint64_t, std::string>* out) {
    tavosync::Link link;
    if (!link.Connect("127.0.0.1", redis_->port(), 1000, 2000, "")) return false;
    for (const std::string& tag : ShardTags()) {
    const std::string prefix = tag + "k:";
    std::string cursor = "0";
    do {
      tavosync::Reply r = link.Command({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
      if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        const redisReply* k = r->element[1]->element[i];
        tavosync::Reply v = link.Command({"GET", std::string_view(k->str, k->len)});
        uint64_t id = 0;
        if (!v || v->type != REDIS_REPLY_STRING ||
            !tavosync::DecodeKey({k->str, k->len}, prefix, &id))
          continue;
        std::string hex;
        char b[3];
        for (size_t j = 1; j < v->len; ++j) {
          std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(v->str[j]));
          hex += b;
        }
        (*out)[id] = v->str[0] == 'p' ? hex : "";
      }
    } while (cursor != "0");
    }
    return true;
  }
  // The first divergence found, "" when every machine agrees with Redis.
  std::string Diverges() {
    std::map<uint64_t, std::string> keys;
    if (!Keys(&keys)) return "cannot read Redis";
    std::map<uint64_t, std::string> puts;
    for (const auto& [id, v] : keys)
      if (!v.empty()) puts[id] = v;
    for (const Machine& m : machines_) {
      std::map<uint64_t, std::string> h = Holds(m);
      for (const auto& [id, v] : h) {
        auto it = keys.find(id);
        if (it == keys.end()) return m.scope + " holds " + tavosync::HexId(id) + ", Redis has no key";
        if (it->second.empty())
          return m.scope + " holds " + tavosync::HexId(id) + ", deleted last";
        if (it->second != v)
          return m.scope + " holds " + tavosync::HexId(id) + " = " + v + ", the last write is " +
                 it->second;
      }
      for (const auto& [id, v] : puts)
        if (!h.count(id)) return m.scope + " lacks " + tavosync::HexId(id);
    }
    return "";
  }

  ScratchDir dir_;
  std::unique_ptr<synctest::RedisServer> redis_;
  std::vector<Machine> machines_;
  std::string fleet_ = "cv";
  double seconds_ = 6;
  std::chrono::steady_clock::time_point start_;
};

TEST_P(Convergence, EveryMachineEndsWithTheLastWriteOfEveryId) {
  const int n = GetParam().machines;
  for (Machine& m : machines_) StartAgent(m);
  start_ = std::chrono::steady_clock::now();
  for (int k = 0; k < n; ++k) StartWriter(machines_[k], seconds_, 1000 + k);
  const double T = seconds_;
  std::mt19937 rng(77);
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) {
    faults.push_back(what);
    std::fprintf(stderr, "[%5.2f s] %s\n", T - Left(), what.c_str());
  };

  // An agent killed in the middle of its work, and started again.
  SleepUntil(T * 0.08);
  {
    Machine& m = machines_[rng() % n];
    kill(m.agent, SIGKILL);
    tooltest::WaitCode(m.agent);
    fault("SIGKILL the agent of " + m.scope);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StartAgent(m);
  }
  // Redis stopped for longer than the agents' time-outs.
  SleepUntil(T * 0.2);
  redis_->Pause();
  fault("SIGSTOP Redis for 1.2 s");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  redis_->Resume();
  // Redis killed and started again: with its append-only file it keeps
  // everything; without, the fleet's data is lost and rebuilt.
  SleepUntil(T * 0.45);
  redis_->Kill();
  fault(std::string("SIGKILL Redis, restart ") + (GetParam().aof ? "from its AOF" : "empty"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(redis_->Start());
  // The stream trimmed past a stopped agent.
  SleepUntil(T * 0.6);
  {
    Machine& m = machines_[1 % n];
    kill(m.agent, SIGSTOP);
    fault("SIGSTOP the agent of " + m.scope + ", trim the stream past it");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    TrimStreams();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(m.agent, SIGCONT);
  }
  // A machine's database saved and loaded again under its agent: its
  // writer and agent stop (the agent saves), both start again on the file.
  SleepUntil(T * 0.75);
  {
    Machine& m = machines_[n - 1];
    kill(m.writer, SIGTERM);
    tooltest::WaitCode(m.writer);
    synctest::StopAgent(m.agent);
    fault("save and reload the database of " + m.scope);
    ASSERT_EQ(On(m.scope, {"verify", m.file}).code, 0);
    StartAgent(m);
    StartWriter(m, Left() > 0.2 ? Left() : 0.2, 99);
  }
  for (Machine& m : machines_) {
    EXPECT_EQ(tooltest::WaitCode(m.writer), 0);
    m.writer = -1;
  }
  const auto writesEnd = std::chrono::steady_clock::now();

  // Converged: every machine as Redis says, within a bound.
  std::string why = "never checked";
  double converged = -1;
  while (std::chrono::steady_clock::now() - writesEnd < std::chrono::seconds(20)) {
    why = Diverges();
    if (why.empty()) {
      converged = std::chrono::duration<double>(std::chrono::steady_clock::now() - writesEnd).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "N=%d %s, %u shards: converged %.2f s after the writes stopped\n", n,
               GetParam().aof ? "AOF" : "no AOF", GetParam().shards, converged);
  EXPECT_TRUE(why.empty()) << why;
  if (!why.empty()) {
    for (const Machine& m : machines_)
      std::fprintf(stderr, "--- %s\n%s", m.scope.c_str(),
                   testsupport::ReadFileBytes(m.log).c_str());
  }
  // With nothing lost, every ID any machine wrote has its key in Redis.
  if (GetParam().aof) {
    std::map<uint64_t, std::string> keys;
    ASSERT_TRUE(Keys(&keys));
    for (const Machine& m : machines_) {
      std::istringstream in(testsupport::ReadFileBytes(m.written));
      for (uint64_t id; in >> id;) EXPECT_TRUE(keys.count(id)) << m.scope << " wrote " << id;
    }
  }
}

// Each fault alone, with writes running into it and stopping when it ends:
// the time from the fault's end to a fleet that agrees with Redis again.
class FaultEnd : public Convergence {};

TEST_P(FaultEnd, EachFaultHealsWithinSecondsOfItsEnd) {
  for (Machine& m : machines_) StartAgent(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mt19937 rng(5);
  struct Fault {
    const char* name;
    std::function<void()> run;  // returns when the fault has ended
  };
  auto redisCommand = [&](std::vector<std::string_view> args) {
    tavosync::Link link;
    ASSERT_TRUE(link.Connect("127.0.0.1", redis_->port(), 1000, 2000, ""));
    ASSERT_TRUE(link.Command(args));
  };
  const std::vector<Fault> faults = {
      {"agent killed and restarted",
       [&] {
         Machine& m = machines_[0];
         kill(m.agent, SIGKILL);
         tooltest::WaitCode(m.agent);
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         StartAgent(m);
       }},
      {"Redis stopped 1.2 s",
       [&] {
         redis_->Pause();
         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
         redis_->Resume();
       }},
      {"Redis killed and restarted",
       [&] {
         redis_->Kill();
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         ASSERT_TRUE(redis_->Start());
       }},
      {"Redis lost its data",
       [&] {
         redisCommand({"FLUSHALL"});
         redisCommand({"CLIENT", "KILL", "TYPE", "normal"});
       }},
      {"stream trimmed past a stopped agent",
       [&] {
         Machine& m = machines_[1];
         kill(m.agent, SIGSTOP);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         TrimStreams();
         kill(m.agent, SIGCONT);
       }},
      {"database saved and reloaded under its agent",
       [&] {
         Machine& m = machines_[3];
         kill(m.writer, SIGTERM);
         tooltest::WaitCode(m.writer);
         m.writer = -1;
         synctest::StopAgent(m.agent);
         StartAgent(m);
       }},
  };
  for (const Fault& f : faults) {
    for (int k = 0; k < 4; ++k) StartWriter(machines_[k], 0.8, rng());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.run();
    for (Machine& m : machines_)
      if (m.writer > 0) {
        tooltest::WaitCode(m.writer);
        m.writer = -1;
      }
    const auto end = std::chrono::steady_clock::now();
    std::string why = "never checked";
    double took = -1;
    while (std::chrono::steady_clock::now() - end < std::chrono::seconds(10)) {
      why = Diverges();
      if (why.empty()) {
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "%-45s converged %.2f s after its end\n", f.name, took);
    EXPECT_TRUE(why.empty()) << f.name << ": " << why;
    // The target is 2 s; the bound leaves room for a loaded machine.
    EXPECT_LT(took, 6.0) << f.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, Convergence,
                         ::testing::Values(Param{2, false, 1}, Param{4, true, 1},
                                           Param{8, false, 4}),
                         [](const auto& info) {
                           return std::to_string(info.param.machines) + "Machines" +
                                  (info.param.aof ? "WithAof" : "WithoutAof") +
                                  std::to_string(info.param.shards) + "Shards";
                         });
// Sharded: each shard trimmed, lost or resumed on its own.
INSTANTIATE_TEST_SUITE_P(Machines, FaultEnd, ::testing::Values(Param{4, true, 4}),
                         [](const auto& info) {
                           return std::to_string(info.param.shards) + "Shards";
                         });

}  // namespace
