// Agents on a Redis Cluster of two nodes on free ports of 127.0.0.1: the
// fleet's keys share one hash tag, so one slot. The slot is migrated from
// the first node to the second while the machines write: the agents follow
// ASK and MOVED, and every change reaches the other machine.
#include <sys/stat.h>

#include "entry.h"
#include "resp.h"
#include "sync/sync_support.h"

namespace {

using synctest::On;
using synctest::Within;
using testsupport::ScratchDir;

std::string Text(const tavosync::Reply& r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
               r->type == REDIS_REPLY_ERROR)
             ? std::string(r->str, r->len)
             : std::string();
}

TEST(FleetCluster, AgentsFollowTheFleetsSlotToAnotherNode) {
  REQUIRE_REDIS();
  ScratchDir dir;
  std::unique_ptr<synctest::RedisServer> nodes[2];
  tavosync::Link link[2];
  std::string ids[2];
  for (int k = 0; k < 2; ++k) {
    const std::string home = dir.file("n" + std::to_string(k));
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    nodes[k] = std::make_unique<synctest::RedisServer>(
        home, false,
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                 home + "/nodes.conf", "--cluster-node-timeout", "2000"});
    ASSERT_TRUE(nodes[k]->Start());
    ASSERT_TRUE(link[k].Connect("127.0.0.1", nodes[k]->port(), 1000, 6000, ""));
    ids[k] = Text(link[k].Command({"CLUSTER", "MYID"}));
    ASSERT_EQ(ids[k].size(), 40u);
  }
  ASSERT_EQ(Text(link[0].Command({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"})), "OK");
  ASSERT_EQ(Text(link[0].Command({"CLUSTER", "MEET", "127.0.0.1",
                                  std::to_string(nodes[1]->port())})),
            "OK");
  for (int k = 0; k < 2; ++k)
    ASSERT_TRUE(Within(30000, [&] {
      return Text(link[k].Command({"CLUSTER", "INFO"})).find("cluster_state:ok") !=
             std::string::npos;
    })) << k;
  tavosync::Reply slotReply = link[0].Command({"CLUSTER", "KEYSLOT", "tavo:{f}:s"});
  ASSERT_TRUE(slotReply && slotReply->type == REDIS_REPLY_INTEGER);
  const std::string slot = std::to_string(slotReply->integer);

  const std::string scopes[2] = {"cl1-" + std::to_string(getpid()),
                                 "cl2-" + std::to_string(getpid())};
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(On(scopes[0], {"create", db, "--data-size", "8"}).code, 0);
  testsupport::OwnScope(scopes[1]);
  pid_t agents[2];
  for (int k = 0; k < 2; ++k)
    agents[k] = synctest::StartAgent(scopes[k], db, nodes[0]->endpoint(), "f",
                                     dir.file("agent" + std::to_string(k) + ".log"),
                                     {"--no-save", "--timeout", "300"});
  auto logs = [&] {
    return testsupport::ReadFileBytes(dir.file("agent0.log")) + "---\n" +
           testsupport::ReadFileBytes(dir.file("agent1.log"));
  };
  auto holds = [&](int k, const std::string& id, const std::string& hex) {
    return Within(30000, [&] { return On(scopes[k], {"get", db, id}).out.find(hex) != std::string::npos; });
  };
  ASSERT_EQ(On(scopes[0], {"put", db, "0x1111", "0101010101010101"}).code, 0);
  EXPECT_TRUE(holds(1, "0x1111", "0101010101010101")) << logs();

  // The slot moves to the second node, its keys a few at a time, while
  // both machines write.
  ASSERT_EQ(Text(link[1].Command({"CLUSTER", "SETSLOT", slot, "IMPORTING", ids[0]})), "OK");
  ASSERT_EQ(Text(link[0].Command({"CLUSTER", "SETSLOT", slot, "MIGRATING", ids[1]})), "OK");
  int round = 0;
  for (;; ++round) {
    ASSERT_LT(round, 200);
    char id[24], data[24];
    std::snprintf(id, sizeof id, "0x%llX", 0x3000ull + static_cast<unsigned long long>(round));
    std::snprintf(data, sizeof data, "%016llx", 0x0A0A000000000000ull + static_cast<unsigned long long>(round));
    ASSERT_EQ(On(scopes[round % 2], {"put", db, id, data}).code, 0);
    tavosync::Reply keys = link[0].Command({"CLUSTER", "GETKEYSINSLOT", slot, "2"});
    ASSERT_TRUE(keys && keys->type == REDIS_REPLY_ARRAY);
    if (keys->elements == 0) break;
    std::vector<std::string_view> migrate = {"MIGRATE", "127.0.0.1",
                                             std::to_string(nodes[1]->port()), "", "0", "5000",
                                             "KEYS"};
    const std::string port = std::to_string(nodes[1]->port());
    migrate[2] = port;
    for (size_t i = 0; i < keys->elements; ++i)
      migrate.emplace_back(keys->element[i]->str, keys->element[i]->len);
    const std::string answer = Text(link[0].Command(migrate));
    ASSERT_TRUE(answer == "OK" || answer == "NOKEY") << answer;
  }
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(Text(link[k].Command({"CLUSTER", "SETSLOT", slot, "NODE", ids[1]})), "OK");
  ASSERT_EQ(On(scopes[1], {"put", db, "0x2222", "0202020202020202"}).code, 0);
  ASSERT_EQ(On(scopes[0], {"put", db, "0x1111", "0303030303030303"}).code, 0);
  EXPECT_TRUE(holds(0, "0x2222", "0202020202020202")) << logs();
  EXPECT_TRUE(holds(1, "0x1111", "0303030303030303")) << logs();
  // Every change made while the slot moved is on both machines.
  for (int r = 0; r < round; ++r) {
    char id[24], data[24];
    std::snprintf(id, sizeof id, "0x%llX", 0x3000ull + static_cast<unsigned long long>(r));
    std::snprintf(data, sizeof data, "%016llx", 0x0A0A000000000000ull + static_cast<unsigned long long>(r));
    EXPECT_TRUE(holds((r + 1) % 2, id, data)) << r << logs();
  }
  EXPECT_NE(logs().find("moved to 127.0.0.1:" + std::to_string(nodes[1]->port())),
            std::string::npos)
      << logs();
  for (pid_t a : agents) EXPECT_EQ(synctest::StopAgent(a), 0);
}

TEST(FleetCluster, ARedirectionIsCheckedBeforeItIsFollowed) {
  struct Case {
    const char* error;
    bool good;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true},
      {"ASK 16383 redis-b.example:7000", true},
      {"MOVED 16384 127.0.0.1:6381", false},
      {"MOVED 3999 127.0.0.1:0", false},
      {"MOVED 3999 127.0.0.1", false},
      {"MOVED 3999 :6381", false},
      {"MOVED x 127.0.0.1:6381", false},
      {"MOVED 3999 127.0.0.1 :6381", false},
      {"MOVED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string host;
    int port = 0;
    EXPECT_EQ(tavosync::ParseRedirect(c.error, &host, &port), c.good);
  }
}

}  // namespace
