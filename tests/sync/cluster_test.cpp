// Agents on a Redis Cluster of two nodes on free ports of 127.0.0.1: each
// shard's keys share one hash tag, so one slot, and the shards' slots lie
// on both nodes. One shard's slot is migrated to the other node while the
// machines write: the agents follow ASK and MOVED, and every change
// reaches the other machine.
#include <sys/stat.h>

#include "agent.h"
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

struct ClusterCase {
  uint32_t shards;
  uint32_t moves;  // the shard whose slot migrates
};

class FleetOnACluster : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(FleetOnACluster, ShardsSpreadOverTheNodesAndAgentsFollowASlotThatMoves) {
  REQUIRE_REDIS();
  const uint32_t shards = GetParam().shards;
  uint32_t bits = 0;
  while ((1u << bits) < shards) ++bits;
  // The ID of a change of round r, in shard r % shards.
  auto idOf = [&](uint64_t r, uint64_t low) {
    const uint64_t top = bits ? (r % shards) << (64 - bits) : 0;
    char id[24];
    std::snprintf(id, sizeof id, "0x%llX", static_cast<unsigned long long>(top | low));
    return std::string(id);
  };
  ScratchDir dir;
  std::unique_ptr<synctest::RedisServer> nodes[2];
  tavosync::Link link[2];
  std::string ids[2];
  int bus[2];
  for (int k = 0; k < 2; ++k) {
    const std::string home = dir.file("n" + std::to_string(k));
    bus[k] = synctest::FreePort();
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    nodes[k] = std::make_unique<synctest::RedisServer>(
        home, false,
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                 home + "/nodes.conf", "--cluster-node-timeout", "2000",
                                 // Else the port + 10000, beyond 65535 for a free
                                 // port above 55535: the server would not start.
                                 "--cluster-port", std::to_string(bus[k])});
    ASSERT_TRUE(nodes[k]->Start());
    ASSERT_TRUE(link[k].Connect("127.0.0.1", nodes[k]->port(), 1000, 6000, ""));
    ids[k] = Text(link[k].Command({"CLUSTER", "MYID"}));
    ASSERT_EQ(ids[k].size(), 40u);
  }
  // One shard: every slot on the first node. More: each node half of the
  // slots, as a cluster of two is usually made.
  if (shards == 1) {
    ASSERT_EQ(Text(link[0].Command({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"})), "OK");
  } else {
    ASSERT_EQ(Text(link[0].Command({"CLUSTER", "ADDSLOTSRANGE", "0", "8191"})), "OK");
    ASSERT_EQ(Text(link[1].Command({"CLUSTER", "ADDSLOTSRANGE", "8192", "16383"})), "OK");
  }
  ASSERT_EQ(Text(link[0].Command({"CLUSTER", "MEET", "127.0.0.1",
                                  std::to_string(nodes[1]->port()), std::to_string(bus[1])})),
            "OK");
  for (int k = 0; k < 2; ++k)
    ASSERT_TRUE(Within(30000, [&] {
      return Text(link[k].Command({"CLUSTER", "INFO"})).find("cluster_state:ok") !=
             std::string::npos;
    })) << k;
  // Each shard's keys are in one slot, the shards' slots evenly spaced:
  // with the slots split in halves, the shards lie on both nodes.
  std::vector<std::string> slots;
  std::vector<int> owner;
  for (uint32_t j = 0; j < shards; ++j) {
    const std::string stream = "tavo:{" + tavosync::ShardTag("f", shards, j) + "}:s";
    tavosync::Reply r = link[0].Command({"CLUSTER", "KEYSLOT", stream});
    ASSERT_TRUE(r && r->type == REDIS_REPLY_INTEGER);
    EXPECT_EQ(static_cast<uint32_t>(r->integer) / (16384 / shards), j) << stream;
    EXPECT_EQ(static_cast<uint32_t>(r->integer), tavosync::KeySlot(tavosync::ShardTag("f", shards, j)));
    slots.push_back(std::to_string(r->integer));
    owner.push_back(shards == 1 || r->integer < 8192 ? 0 : 1);
  }
  const uint32_t moving = GetParam().moves;
  const int from = owner[moving], to = 1 - from;
  const std::string slot = slots[moving];

  const std::string scopes[2] = {"cl1-" + std::to_string(getpid()),
                                 "cl2-" + std::to_string(getpid())};
  const std::string db = dir.file("db.tavo");
  ASSERT_EQ(On(scopes[0], {"create", db, "--data-size", "8"}).code, 0);
  testsupport::OwnScope(scopes[1]);
  pid_t agents[2];
  for (int k = 0; k < 2; ++k)
    agents[k] = synctest::StartAgent(
        scopes[k], db, nodes[k]->endpoint(), "f", dir.file("agent" + std::to_string(k) + ".log"),
        {"--no-save", "--timeout", "300", "--shards", std::to_string(shards)});
  auto logs = [&] {
    return testsupport::ReadFileBytes(dir.file("agent0.log")) + "---\n" +
           testsupport::ReadFileBytes(dir.file("agent1.log"));
  };
  auto holds = [&](int k, const std::string& id, const std::string& hex) {
    return Within(30000, [&] { return On(scopes[k], {"get", db, id}).out.find(hex) != std::string::npos; });
  };
  for (uint32_t j = 0; j < shards; ++j) {
    ASSERT_EQ(On(scopes[0], {"put", db, idOf(j, 0x1111), "0101010101010101"}).code, 0);
    EXPECT_TRUE(holds(1, idOf(j, 0x1111), "0101010101010101")) << j << logs();
  }
  // Every shard's stream is on the node that holds its slot.
  for (uint32_t j = 0; j < shards; ++j) {
    tavosync::Reply n = link[owner[j]].Command({"CLUSTER", "COUNTKEYSINSLOT", slots[j]});
    ASSERT_TRUE(n && n->type == REDIS_REPLY_INTEGER);
    EXPECT_GE(n->integer, 3) << "shard " << j << " on node " << owner[j];
  }

  // One shard's slot moves to the other node, its keys a few at a time,
  // while both machines write to every shard.
  ASSERT_EQ(Text(link[to].Command({"CLUSTER", "SETSLOT", slot, "IMPORTING", ids[from]})), "OK");
  ASSERT_EQ(Text(link[from].Command({"CLUSTER", "SETSLOT", slot, "MIGRATING", ids[to]})), "OK");
  auto dataOf = [](int r) {
    char data[24];
    std::snprintf(data, sizeof data, "%016llx", 0x0A0A000000000000ull + static_cast<unsigned long long>(r));
    return std::string(data);
  };
  int round = 0;
  for (;; ++round) {
    ASSERT_LT(round, 200);
    ASSERT_EQ(On(scopes[round % 2], {"put", db, idOf(round, 0x3000 + round), dataOf(round)}).code, 0);
    tavosync::Reply keys = link[from].Command({"CLUSTER", "GETKEYSINSLOT", slot, "2"});
    ASSERT_TRUE(keys && keys->type == REDIS_REPLY_ARRAY);
    if (keys->elements == 0) break;
    const std::string port = std::to_string(nodes[to]->port());
    std::vector<std::string_view> migrate = {"MIGRATE", "127.0.0.1", port, "", "0", "5000",
                                             "KEYS"};
    for (size_t i = 0; i < keys->elements; ++i)
      migrate.emplace_back(keys->element[i]->str, keys->element[i]->len);
    const std::string answer = Text(link[from].Command(migrate));
    ASSERT_TRUE(answer == "OK" || answer == "NOKEY") << answer;
  }
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(Text(link[k].Command({"CLUSTER", "SETSLOT", slot, "NODE", ids[to]})), "OK");
  ASSERT_EQ(On(scopes[1], {"put", db, idOf(moving, 0x2222), "0202020202020202"}).code, 0);
  ASSERT_EQ(On(scopes[0], {"put", db, idOf(moving, 0x1111), "0303030303030303"}).code, 0);
  EXPECT_TRUE(holds(0, idOf(moving, 0x2222), "0202020202020202")) << logs();
  EXPECT_TRUE(holds(1, idOf(moving, 0x1111), "0303030303030303")) << logs();
  // Every change made while the slot moved is on both machines.
  for (int r = 0; r < round; ++r)
    EXPECT_TRUE(holds((r + 1) % 2, idOf(r, 0x3000 + r), dataOf(r))) << r << logs();
  EXPECT_NE(logs().find("moved to 127.0.0.1:" + std::to_string(nodes[to]->port())),
            std::string::npos)
      << logs();
  for (pid_t a : agents) EXPECT_EQ(synctest::StopAgent(a), 0);
}

// One shard on one node; four over two nodes, the slot of one moving
// onto the node of two others.
INSTANTIATE_TEST_SUITE_P(Shards, FleetOnACluster,
                         ::testing::Values(ClusterCase{1, 0}, ClusterCase{4, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.shards) + "Shards";
                         });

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
