// Agents that find their Redis through Sentinel: a primary and its replica
// on free ports of 127.0.0.1, one sentinel watching them, two machines.
// The primary is killed: the sentinel promotes the replica, the agents
// follow it, and changes made on either side after the failover reach the
// other machine.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "entry.h"
#include "resp.h"
#include "sync/sync_support.h"

namespace {

using synctest::On;
using synctest::Within;
using testsupport::ScratchDir;

// One command to the server on 'port'; its reply, or null.
tavosync::Reply Ask(int port, const std::vector<std::string_view>& args) {
  // Each call opens a link of its own, so a server that has died or not yet come up gives null for
  // that one call, and the next call starts afresh. This lets the polling loops below simply ask
  // again.
  tavosync::Link link;
  if (!link.Connect("127.0.0.1", port, 500, 1000, "")) return nullptr;
  return link.Command(args);
}

// The port the sentinel names as the primary of "m", or 0.
int PrimaryPort(int sentinel) {
  // Both no reply and an answer ParsePrimary refuses end as 0. A started server's port is not 0,
  // so a wait that compares the two goes on polling instead of matching by accident.
  tavosync::Reply r = Ask(sentinel, {"SENTINEL", "get-master-addr-by-name", "m"});
  std::string host;
  int port = 0;
  return r && tavosync::ParsePrimary(r.get(), &host, &port) ? port : 0;
}

// Owns one sentinel process from constructor to destructor. The constructor returns right after
// the fork, before the sentinel need be listening, so a caller has to wait with Pings before
// asking it anything.
class Sentinel {
 public:
  Sentinel(const std::string& dir, int primaryPort) {
    port_ = synctest::FreePort();
    const std::string conf = dir + "/sentinel.conf";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the child starts. The 1 after the port is the quorum: this lone sentinel may declare
    // the primary down by itself, after 400 ms without a valid answer.
    std::ofstream(conf) << "port " << port_ << "\nbind 127.0.0.1\ndir " << dir
                        << "\nsentinel monitor m 127.0.0.1 " << primaryPort
                        << " 1\nsentinel down-after-milliseconds m 400\n"
                           "sentinel failover-timeout m 4000\n";
    // Taken before the fork, since DieWithTest compares it with the child's parent to notice a
    // test that has already ended.
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      synctest::DieWithTest(test);
      FILE* f = freopen((dir + "/sentinel.log").c_str(), "a", stdout);
      (void)f;
      dup2(1, 2);
      execlp("redis-server", "redis-server", conf.c_str(), "--sentinel",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sentinel() {
    // SIGKILL needs no cooperation from the sentinel, and the wait reaps it so that no zombie
    // stays behind.
    kill(pid_, SIGKILL);
    tooltest::WaitCode(pid_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(FleetSentinel, AgentsFollowThePrimaryThroughAFailover) {
  REQUIRE_REDIS();
  ScratchDir dir;
  // Each server gets its own directory, as the two RedisServer objects would otherwise share one
  // redis.log and one working directory.
  for (const char* d : {"p", "r", "s"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0700), 0);
  synctest::RedisServer primary(dir.file("p"), false);
  ASSERT_TRUE(primary.Start());
  synctest::RedisServer replica(dir.file("r"), false,
                                {"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  ASSERT_TRUE(replica.Start());
  // Start only shows that the replica answers PING. The link must also be up before the primary is
  // killed, or the replica might have nothing to take over with.
  ASSERT_TRUE(Within(10000, [&] {
    tavosync::Reply r = Ask(replica.port(), {"INFO", "replication"});
    return r && r->type == REDIS_REPLY_STRING &&
           std::string(r->str, r->len).find("master_link_status:up") != std::string::npos;
  }));
  Sentinel sentinel(dir.file("s"), primary.port());
  ASSERT_TRUE(synctest::Pings(sentinel.port(), 5000)) << testsupport::ReadFileBytes(dir.file("s/sentinel.log"));
  // The sentinel learns the replica from the primary before it can fail over.
  ASSERT_TRUE(Within(10000, [&] {
    tavosync::Reply r = Ask(sentinel.port(), {"SENTINEL", "replicas", "m"});
    return r && r->type == REDIS_REPLY_ARRAY && r->elements == 1;
  }));
  // The starting point for the check after the kill: the sentinel names the old primary now, so
  // naming the replica's port later can only come from a failover.
  ASSERT_EQ(PrimaryPort(sentinel.port()), primary.port());

  const std::string scopes[2] = {"sen1-" + std::to_string(getpid()), "sen2-" + std::to_string(getpid())};
  const std::string db = dir.file("db.tavo");
  // The first address is a port just found free, with no sentinel started on it, so the agents
  // must get past an unreachable sentinel to the one that answers.
  const std::string sentinels =
      "127.0.0.1:" + std::to_string(synctest::FreePort()) + ",127.0.0.1:" + std::to_string(sentinel.port());
  std::vector<pid_t> agents;
  // One file, loaded by each machine into a region of its own.
  ASSERT_EQ(On(scopes[0], {"create", db, "--data-size", "8"}).code, 0);
  // On claims a scope itself, but so far it has run only for the first machine. The agents below
  // are spawned directly, without StartAgent, which would pass --redis, so the second scope is
  // claimed here.
  testsupport::OwnScope(scopes[1]);
  for (int k = 0; k < 2; ++k) {
    const std::string log = dir.file("agent" + std::to_string(k) + ".log");
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    agents.push_back(tooltest::SpawnTool(
        {"sync", db, "--sentinel", sentinels, "--master", "m", "--fleet", "f", "--no-save", "-v",
         "--timeout", "300"},
        devnull, devnull, err, [s = scopes[k]] { setenv("DOVRAL_SYNC_SCOPE", s.c_str(), 1); }));
    close(devnull);
    close(err);
  }
  auto logs = [&] {
    return testsupport::ReadFileBytes(dir.file("agent0.log")) + "---\n" +
           testsupport::ReadFileBytes(dir.file("agent1.log"));
  };
  // Changes travel asynchronously through the agents and Redis, so a single read could come too
  // early; this polls machine k for up to 15 s.
  auto holds = [&](int k, const char* id, const char* hex) {
    return Within(15000, [&] {
      return On(scopes[k], {"get", db, id}).out.find(hex) != std::string::npos;
    });
  };
  // Shows that the path from machine 0 to machine 1 works before the failover, so a later failure
  // points at the failover itself.
  ASSERT_EQ(On(scopes[0], {"put", db, "0x1111", "0101010101010101"}).code, 0);
  EXPECT_TRUE(holds(1, "0x1111", "0101010101010101")) << logs();

  // The primary dies; the sentinel promotes the replica.
  primary.Kill();
  ASSERT_TRUE(Within(20000, [&] { return PrimaryPort(sentinel.port()) == replica.port(); }))
      << testsupport::ReadFileBytes(dir.file("s/sentinel.log"));
  // One change from each side, so both agents must publish and receive through the new primary.
  // 0x1111 gets a new value, 03 in place of 01, because the old one already on machine 1 would
  // prove nothing.
  ASSERT_EQ(On(scopes[1], {"put", db, "0x2222", "0202020202020202"}).code, 0);
  ASSERT_EQ(On(scopes[0], {"put", db, "0x1111", "0303030303030303"}).code, 0);
  EXPECT_TRUE(holds(0, "0x2222", "0202020202020202")) << logs();
  EXPECT_TRUE(holds(1, "0x1111", "0303030303030303")) << logs();
  // The log must also name the new address, which shows that an agent learned it from the
  // sentinel.
  EXPECT_NE(logs().find("primary of m at 127.0.0.1:" + std::to_string(replica.port())),
            std::string::npos)
      << logs();
  for (pid_t a : agents) EXPECT_EQ(synctest::StopAgent(a), 0);
}

// Feeds ParsePrimary replies built by hand, so it needs no server and can cover answers a real
// sentinel would hardly give.
TEST(FleetSentinel, ASentinelsAnswerIsCheckedBeforeItIsUsed) {
  struct Case {
    const char* what;
    std::vector<std::string> items;  // strings of the array; empty: nil
    bool good;
  } cases[] = {
      {"address and port", {"127.0.0.1", "6380"}, true},
      {"a host name", {"redis-a.example", "6380"}, true},
      {"no such master (nil)", {}, false},
      {"port 0", {"127.0.0.1", "0"}, false},
      {"port past 65535", {"127.0.0.1", "65536"}, false},
      {"port not decimal", {"127.0.0.1", "63x"}, false},
      {"an empty host", {"", "6380"}, false},
      {"a host with a space", {"127.0.0.1 x", "6380"}, false},
      {"three items", {"127.0.0.1", "6380", "x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    redisReply top{};
    // Sized once and not grown afterwards, so the addresses kept in ptrs stay valid. The replies
    // borrow their text from the case and live on the stack, so they must not be handed to
    // freeReplyObject.
    std::vector<redisReply> items(c.items.size());
    std::vector<redisReply*> ptrs;
    for (size_t i = 0; i < c.items.size(); ++i) {
      items[i].type = REDIS_REPLY_STRING;
      items[i].str = const_cast<char*>(c.items[i].data());
      items[i].len = c.items[i].size();
      ptrs.push_back(&items[i]);
    }
    // A case without items becomes a nil reply, the form for an unknown master, and not an empty
    // array.
    top.type = c.items.empty() ? REDIS_REPLY_NIL : REDIS_REPLY_ARRAY;
    top.elements = ptrs.size();
    top.element = ptrs.data();
    std::string host;
    int port = 0;
    EXPECT_EQ(tavosync::ParsePrimary(&top, &host, &port), c.good);
    if (c.good) {
      EXPECT_EQ(host, c.items[0]);
      // atoi is enough here as only good cases arrive; for "63x" it would return 63, which is why
      // the refusal itself is checked above.
      EXPECT_EQ(port, std::atoi(c.items[1].c_str()));
    }
  }
}

}  // namespace
