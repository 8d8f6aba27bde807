// The README's fleet recipe, run as it stands (on a free port), and the
// agent's refusals: a second agent, a password file others can read.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

#include <tavo/client.hpp>

#include "agent.h"
#include "resp.h"
#include "sync/sync_support.h"

namespace {

using synctest::InfoShows;
using synctest::On;
using testsupport::ScratchDir;

std::string Recipe() {
  const std::string readme = testsupport::ReadFileBytes(TAVO_SOURCE_DIR "/README.md");
  const std::string start = "<!-- fleet-recipe -->\n```sh\n";
  const size_t from = readme.find(start);
  if (from == std::string::npos) return "";
  const size_t body = from + start.size();
  return readme.substr(body, readme.find("```", body) - body);
}

TEST(FleetRecipe, APutOnOneMachineIsAGetOnTheOther) {
  REQUIRE_REDIS();
  ScratchDir dir;
  std::string script = Recipe();
  ASSERT_FALSE(script.empty()) << "README.md has no fleet recipe";
  // The recipe's two machines.
  testsupport::OwnScope("east");
  testsupport::OwnScope("west");
  const int port = synctest::FreePort();
  script = std::regex_replace(script, std::regex("6390"), std::to_string(port));
  const std::string bin = std::string(TAVO_TOOL_PATH).substr(0, std::string(TAVO_TOOL_PATH).rfind('/'));
  std::ofstream(dir.file("recipe.sh")) << "set -e\ncd '" << dir.path() << "'\nexport PATH='" << bin
                                       << "':\"$PATH\"\n"
                                       << script;
  tooltest::Result r;
  {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      tooltest::SetToolEnvironment();
      dup2(out[1], 1);
      close(out[0]);
      execlp("bash", "bash", dir.file("recipe.sh").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    r.code = tooltest::WaitCode(pid);
  }
  // Whatever happened, the server goes.
  const std::string pid = testsupport::ReadFileBytes(dir.file("redis.pid"));
  if (!pid.empty()) kill(std::atoi(pid.c_str()), SIGKILL);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "clean\n");
}

// Each test's machines are scopes of its own: ctest runs the tests of this
// fixture at once in separate processes, and each removes its scopes'
// objects when it ends, which must never be another test's live lock or
// region.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    redis_ = std::make_unique<synctest::RedisServer>(dir_.path(), false);
    ASSERT_TRUE(redis_->Start());
    ASSERT_EQ(On(m1_, {"create", dir_.file("db.tavo"), "--data-size", "8"}).code, 0);
  }
  void TearDown() override {
    // An agent a failed check left running goes with the test; one already
    // stopped and reaped is not ours any more, and is not signalled.
    for (pid_t p : agents_) testsupport::KillChild(p);
  }
  pid_t Agent(const std::string& scope, const std::string& log,
              std::vector<std::string> extra = {}) {
    const pid_t p = synctest::StartAgent(scope, dir_.file("db.tavo"), redis_->endpoint(), "f",
                                         dir_.file(log), std::move(extra));
    agents_.push_back(p);
    return p;
  }
  const std::string m1_ = "m1-" + std::to_string(getpid());
  const std::string m2_ = "m2-" + std::to_string(getpid());
  ScratchDir dir_;
  std::unique_ptr<synctest::RedisServer> redis_;
  std::vector<pid_t> agents_;
};

TEST_F(Fleet, ASecondAgentForTheSameDatabaseIsRefusedAndInfoShowsTheFirst) {
  const std::string db = dir_.file("db.tavo");
  pid_t first = Agent(m1_, "a.log");
  EXPECT_TRUE(InfoShows(m1_, db, "pid " + std::to_string(first) + ", connected since"))
      << On(m1_, {"info", db}).out;
  tooltest::Result second = On(m1_, {"sync", db, "--redis", redis_->endpoint(), "--fleet", "f"});
  EXPECT_EQ(second.code, 3);
  EXPECT_NE(second.err.find("has an agent already (pid " + std::to_string(first) + ")"),
            std::string::npos)
      << second.err;
  // Another machine (scope) has a database of its own: its agent runs.
  pid_t other = Agent(m2_, "b.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kill(other, 0), 0);
  EXPECT_EQ(synctest::StopAgent(first), 0);
  EXPECT_EQ(synctest::StopAgent(other), 0);
  // A killed agent leaves its pid behind; the next one takes over.
  pid_t killed = Agent(m1_, "c.log");
  ASSERT_TRUE(InfoShows(m1_, db, "pid " + std::to_string(killed) + ","))
      << On(m1_, {"info", db}).out << testsupport::ReadFileBytes(dir_.file("c.log"));
  pid_t holder = Agent(m1_, "d.log", {"--no-save"});
  EXPECT_EQ(synctest::WaitExit(holder, 15000), 3);  // refused while the first lives
  kill(killed, SIGKILL);
  tooltest::WaitCode(killed);
  pid_t next = Agent(m1_, "e.log");
  EXPECT_TRUE(InfoShows(m1_, db, "pid " + std::to_string(next) + ", connected since"))
      << On(m1_, {"info", db}).out << testsupport::ReadFileBytes(dir_.file("e.log"));
  EXPECT_EQ(synctest::StopAgent(next), 0);
}

TEST_F(Fleet, TwoObjectsChangingTheSameIdsOnOneMachineReachTheOtherAsTheLastChange) {
  // Two objects of one process write the same IDs by turns, as fast as they
  // can: each object's changes go to a log of its own, and what the agent
  // publishes of an ID must be its last change, whichever log it read first.
  const std::string db = dir_.file("db.tavo");
  pid_t a = Agent(m1_, "a.log", {"--no-save"});
  pid_t b = Agent(m2_, "b.log", {"--no-save"});
  ASSERT_TRUE(InfoShows(m1_, db, ", connected since"));
  ASSERT_TRUE(InfoShows(m2_, db, ", connected since"));
  std::map<uint64_t, std::string> last;
  {
    testsupport::ScopedEnv scope("DOVRAL_SYNC_SCOPE", m1_.c_str());
    tavo::Host host;
    ASSERT_TRUE(host.LoadModule(TAVO_MODULE_PATH).ok());
    tavo::Database w[2];
    for (tavo::Database& d : w)
      ASSERT_TRUE(d.Create(host).ok() && d.SetFileName(db).ok() && d.InitDone().ok() &&
                  d.Load(db).ok());
    for (uint64_t i = 0; i < 20000; ++i) {
      const uint64_t id = 0x0100000000000001ull * (1 + i % 40);
      char data[9];
      std::snprintf(data, sizeof data, "%08llx", static_cast<unsigned long long>(i));
      ASSERT_TRUE(w[(i / 3) % 2].Put(id, {reinterpret_cast<const uint8_t*>(data), 8}).ok());
      last[id] = data;
    }
  }
  auto text = [](const std::string& v) {
    std::string hex;
    char b[3];
    for (unsigned char c : v) std::snprintf(b, sizeof b, "%02x", c), hex += b;
    return hex;
  };
  // Both machines end with every ID's last change (within 15 s in all).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (const std::string& scope : {m2_, m1_}) {
    for (const auto& [id, v] : last) {
      char arg[24];
      std::snprintf(arg, sizeof arg, "0x%016llX", static_cast<unsigned long long>(id));
      std::string got = On(scope, {"get", db, arg}).out;
      while (got.find(text(v)) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = On(scope, {"get", db, arg}).out;
      }
      EXPECT_NE(got.find(text(v)), std::string::npos) << scope << " " << arg << " " << got;
    }
  }
  EXPECT_EQ(synctest::StopAgent(a), 0);
  EXPECT_EQ(synctest::StopAgent(b), 0);
}

TEST_F(Fleet, PasswordsComeFromAPrivateFileOrTheEnvironmentOnly) {
  const std::string db = dir_.file("db.tavo");
  const std::string pw = dir_.file("pw");
  testsupport::WriteFileBytes(pw, "s3cret\n");
  chmod(pw.c_str(), 0644);
  tooltest::Result open =
      On(m1_, {"sync", db, "--redis", redis_->endpoint(), "--fleet", "f", "--password-file", pw});
  EXPECT_EQ(open.code, 2);
  EXPECT_NE(open.err.find("others may read it"), std::string::npos) << open.err;
  EXPECT_EQ(open.err.find("s3cret"), std::string::npos);
  // No option takes the password itself.
  tooltest::Result inline_ =
      On(m1_, {"sync", db, "--redis", redis_->endpoint(), "--fleet", "f", "--password", "s3cret"});
  EXPECT_EQ(inline_.code, 2);
}

TEST_F(Fleet, EveryAgentOfAFleetSplitsItIntoAsManyShards) {
  const std::string db = dir_.file("db.tavo");
  struct Usage {
    const char* shards;
  } usages[] = {{"0"}, {"3"}, {"32"}, {"x"}};
  for (const Usage& u : usages) {
    SCOPED_TRACE(u.shards);
    tooltest::Result r = On(m1_, {"sync", db, "--redis", redis_->endpoint(), "--fleet", "f",
                                  "--shards", u.shards});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--shards"), std::string::npos) << r.err;
  }
  // The first agent records the fleet's count; one with another count
  // stops by itself, saying why, and leaves the database to the next.
  pid_t first = Agent(m1_, "a.log", {"--no-save", "--shards", "2"});
  ASSERT_TRUE(InfoShows(m1_, db, ", connected since")) << testsupport::ReadFileBytes(dir_.file("a.log"));
  pid_t other = Agent(m2_, "b.log", {"--no-save", "--shards", "4"});
  EXPECT_EQ(synctest::WaitExit(other, 15000), 2);
  EXPECT_NE(testsupport::ReadFileBytes(dir_.file("b.log")).find("runs with 2 shards"),
            std::string::npos)
      << testsupport::ReadFileBytes(dir_.file("b.log"));
  pid_t same = Agent(m2_, "c.log", {"--no-save", "--shards", "2"});
  EXPECT_TRUE(InfoShows(m2_, db, "pid " + std::to_string(same) + ", connected since"))
      << testsupport::ReadFileBytes(dir_.file("c.log"));
  ASSERT_EQ(On(m1_, {"put", db, "0xC000000000000001", "0101010101010101"}).code, 0);
  EXPECT_TRUE(synctest::Within(15000, [&] {
    return On(m2_, {"get", db, "0xC000000000000001"}).out.find("0101010101010101") !=
           std::string::npos;
  }));
  EXPECT_EQ(synctest::StopAgent(first), 0);
  EXPECT_EQ(synctest::StopAgent(same), 0);
}

TEST_F(Fleet, AShardedAgentTakesEveryShardUpWhereItStood) {
  // A restarted agent goes on from each shard's kept position: it does
  // not resynchronise, and what the other machine changed meanwhile, in
  // every shard, reaches it from the streams. A shard whose stream lost
  // its place resynchronises alone.
  const std::string db = dir_.file("db.tavo");
  const std::vector<std::string> sharded = {"--no-save", "--shards", "4"};
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto arrives = [&](const std::string& id, const std::string& hex) {
    return synctest::Within(15000, [&] {
      return On(m1_, {"get", db, id}).out.find(hex) != std::string::npos;
    });
  };
  Agent(m2_, "other.log", sharded);
  // The positions live with the live database's feed, which a writer of
  // the machine keeps while its agent is away.
  ASSERT_EQ(On(m1_, {"put", db, "0x5", "0505050505050505"}).code, 0);
  testsupport::ScopedEnv scope("DOVRAL_SYNC_SCOPE", m1_.c_str());
  tooltest::Process holder({"shell", db});
  ASSERT_EQ(holder.Ask("get 0x5"), "0505050505050505");
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "stopped"}, {SIGKILL, "killed"}};
  pid_t agent = Agent(m1_, "first.log", sharded);
  ASSERT_TRUE(InfoShows(m1_, db, ", connected since"));
  ASSERT_TRUE(InfoShows(m2_, db, ", connected since"));
  // The writer's first change under the agent: from then on it holds the
  // feed, and the positions in it, too.
  holder.Send("put 0x6 0606060606060606");
  ASSERT_EQ(holder.Ask("get 0x6"), "0606060606060606");
  // A fresh machine has no position: each shard resynchronises once
  // (connected comes first: the shards may still be at it).
  EXPECT_TRUE(synctest::Within(15000, [&] {
    return count(testsupport::ReadFileBytes(dir_.file("first.log")), "resynchronised shard") == 4;
  })) << testsupport::ReadFileBytes(dir_.file("first.log"));
  EXPECT_EQ(count(testsupport::ReadFileBytes(dir_.file("first.log")), "resynchronising shard"), 4u);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    for (uint64_t shard = 0; shard < 4; ++shard) {
      char id[24];
      std::snprintf(id, sizeof id, "0x%016llX",
                    static_cast<unsigned long long>(shard << 62 | (0x100 * round)));
      ASSERT_EQ(On(m2_, {"put", db, id, "0" + std::to_string(round) + "0" + std::to_string(round) +
                                            "010101010101"})
                    .code,
                0);
      EXPECT_TRUE(arrives(id, "0" + std::to_string(round) + "0" + std::to_string(round)));
    }
    // Long enough for the positions to be kept (every 100 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(agent, c.signal);
    tooltest::WaitCode(agent);
    for (uint64_t shard = 0; shard < 4; ++shard) {
      char id[24];
      std::snprintf(id, sizeof id, "0x%016llX",
                    static_cast<unsigned long long>(shard << 62 | (0x100 * round + 1)));
      ASSERT_EQ(On(m2_, {"put", db, id, "0A0A0A0A0A0A0A0" + std::to_string(round)}).code, 0);
    }
    const std::string log = std::string(c.name) + ".log";
    agent = Agent(m1_, log, sharded);
    for (uint64_t shard = 0; shard < 4; ++shard) {
      char id[24];
      std::snprintf(id, sizeof id, "0x%016llX",
                    static_cast<unsigned long long>(shard << 62 | (0x100 * round + 1)));
      EXPECT_TRUE(arrives(id, "0a0a0a0a0a0a0a0" + std::to_string(round))) << id;
    }
    EXPECT_EQ(count(testsupport::ReadFileBytes(dir_.file(log)), "resynchronising"), 0u)
        << testsupport::ReadFileBytes(dir_.file(log));
  }
  // One shard's stream trimmed past the stopped agent: that shard alone
  // resynchronises, the others go on from their positions.
  const std::string log = dir_.file(std::string(cases[1].name) + ".log");
  ASSERT_TRUE(InfoShows(m1_, db, "pid " + std::to_string(agent) + ", connected since"));
  kill(agent, SIGSTOP);
  auto idIn = [](uint64_t shard, uint64_t low) {
    char id[24];
    std::snprintf(id, sizeof id, "0x%016llX", static_cast<unsigned long long>(shard << 62 | low));
    return std::string(id);
  };
  // (A blocked read may already have the first of them in its socket.)
  for (uint64_t shard = 0; shard < 4; ++shard)
    ASSERT_EQ(On(m2_, {"put", db, idIn(shard, 0x400), "0B0B0B0B0B0B0B0B"}).code, 0);
  ASSERT_EQ(On(m2_, {"put", db, idIn(2, 0x402), "0D0D0D0D0D0D0D0D"}).code, 0);
  {
    tavosync::Link link;
    ASSERT_TRUE(link.Connect("127.0.0.1", redis_->port(), 1000, 2000, ""));
    ASSERT_TRUE(link.Command({"XTRIM", "tavo:{" + tavosync::ShardTag("f", 4, 2) + "}:s", "MAXLEN", "0"}));
  }
  ASSERT_EQ(On(m2_, {"put", db, idIn(2, 0x401), "0C0C0C0C0C0C0C0C"}).code, 0);
  const size_t before = testsupport::ReadFileBytes(log).size();
  kill(agent, SIGCONT);
  for (uint64_t shard = 0; shard < 4; ++shard)
    EXPECT_TRUE(arrives(idIn(shard, 0x400), "0b0b0b0b0b0b0b0b")) << shard;
  EXPECT_TRUE(arrives(idIn(2, 0x401), "0c0c0c0c0c0c0c0c"));
  EXPECT_TRUE(arrives(idIn(2, 0x402), "0d0d0d0d0d0d0d0d"));  // from the keys
  const std::string after = testsupport::ReadFileBytes(log).substr(before);
  EXPECT_EQ(count(after, "resynchronising shard 2"), 1u) << after;
  EXPECT_EQ(count(after, "resynchronising shard"), 1u) << after;
  EXPECT_EQ(synctest::StopAgent(agent), 0);
  holder.Send("quit");
  EXPECT_EQ(holder.Finish(), 0);
}

TEST(FleetPassword, TheAgentLogsInFromTheEnvironmentOrAPrivateFileAndNeverShowsThePassword) {
  REQUIRE_REDIS();
  ScratchDir dir;
  const std::string secret = "pw-" + std::to_string(getpid()) + "-Zq8";
  synctest::RedisServer redis(dir.path(), false, {"--requirepass", secret});
  ASSERT_TRUE(redis.Start());
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(On("pw1", {"create", db, "--data-size", "8"}).code, 0);
  const std::string pw = dir.file("pw");
  testsupport::WriteFileBytes(pw, secret + "\n");
  chmod(pw.c_str(), 0600);
  auto connected = [&](const std::string& scope) { return InfoShows(scope, db, ", connected since"); };
  struct Case {
    const char* scope;
    const char* env;  // REDISCLI_AUTH, or null
    bool file;
    bool logsIn;
  } cases[] = {{"pw1", nullptr, true, true}, {"pw2", "env", false, true},
               {"pw3", "wrong", false, false}, {"pw4", nullptr, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    if (c.env) setenv("REDISCLI_AUTH", std::string(c.env) == "env" ? secret.c_str() : c.env, 1);
    const std::string log = dir.file(std::string(c.scope) + ".log");
    std::vector<std::string> extra = {"--no-save"};
    if (c.file) extra.insert(extra.end(), {"--password-file", pw});
    pid_t agent = synctest::StartAgent(c.scope, db, redis.endpoint(), "f", log, extra);
    unsetenv("REDISCLI_AUTH");
    if (c.logsIn) {
      EXPECT_TRUE(connected(c.scope)) << testsupport::ReadFileBytes(log);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(On(c.scope, {"info", db}).out.find(", connected since"), std::string::npos);
    }
    EXPECT_EQ(synctest::StopAgent(agent), 0);
    EXPECT_EQ(testsupport::ReadFileBytes(log).find(secret), std::string::npos);
  }
}

}  // namespace
