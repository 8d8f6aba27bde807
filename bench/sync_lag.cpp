// Replication lag of the fleet: N machines on this host (one
// DOVRAL_SYNC_SCOPE each, with its own `tavo sync` agent) and a redis-server
// of the bench's own on a free port of 127.0.0.1. Every machine writes new
// records at its share of the fleet's rate, each carrying the monotonic
// time of its UpdateRecord; every machine watches the records of the next
// machine and notes when each becomes readable there. Prints one JSON line
// per N and rate: p50, p99 and max lag in ms, and the bytes on the wire and
// Redis memory per change.
//
//   bench_sync_lag [--quick] [--machines 2,4,8] [--rates 10000] [--seconds S]
//                  [--shards S] [--nodes K]
//
// --shards splits the fleet over S streams (tavo sync --shards); --nodes K
// (2 or more) runs a Redis Cluster of K primaries of the bench's own, the
// slots split in equal ranges, the agents given its nodes in turn.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <tavo/client.hpp>

#include "agent.h"
#include "entry.h"
#include "resp.h"

namespace {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
uint64_t IdOf(int machine, uint64_t seq) { return Mix((uint64_t(machine) << 40) | seq); }

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& scope, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!scope.empty()) setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1);
    setenv("TAVO_MODULE", TAVO_MODULE_FILE, 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One machine: writes its share and watches machine 'watch'; writes the
// lags (ms) it saw to 'out'.
int Machine(int k, int n, const std::string& scope, const std::string& file, double rate,
            double seconds, int64_t startNs, const std::string& out) {
  setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1);
  tavo::Host host;
  if (!host.LoadModule(TAVO_MODULE_FILE).ok()) return 2;
  tavo::Database w, r;
  for (tavo::Database* db : {&w, &r})
    if (!db->Create(host).ok() || !db->SetFileName(file).ok() || !db->InitDone().ok() ||
        !db->Load(file).ok())
      return 3;
  const int watch = (k + 1) % n;
  const int64_t period = static_cast<int64_t>(1e9 / rate);
  const int64_t end = startNs + static_cast<int64_t>(seconds * 1e9);
  std::vector<double> lags;
  std::thread writer([&] {
    uint64_t seq = 0;
    uint8_t data[16];
    for (int64_t at = startNs; at < end; at += period) {
      const int64_t wait = at - NowNs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      const int64_t t = NowNs();
      std::memcpy(data, &t, 8);
      std::memcpy(data + 8, &seq, 8);
      (void)w.Put(IdOf(k, seq++), data);
    }
  });
  // The watched machine writes seq s at startNs + s * period: every ID due
  // and not yet seen is looked for, every 100 µs.
  uint64_t due = 0;
  std::vector<uint64_t> outstanding;
  uint8_t data[16];
  while (NowNs() < end + 2'000'000'000LL) {
    const int64_t now = NowNs();
    while (startNs + static_cast<int64_t>(due) * period <= now &&
           startNs + static_cast<int64_t>(due) * period < end)
      outstanding.push_back(due++);
    // At most 16 looks a sweep, oldest first: a watcher that looked for
    // every late record at every sweep would itself hold the database's
    // lock from the agent it measures.
    for (size_t i = 0, looks = 0; i < outstanding.size() && looks < 16; ++looks) {
      if (r.Get(IdOf(watch, outstanding[i]), data).ok()) {
        int64_t t;
        std::memcpy(&t, data, 8);
        lags.push_back(static_cast<double>(NowNs() - t) / 1e6);
        outstanding.erase(outstanding.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    if (outstanding.empty() && now >= end) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  writer.join();
  FILE* f = std::fopen(out.c_str(), "w");
  for (double l : lags) std::fprintf(f, "%.4f\n", l);
  std::fprintf(f, "lost %zu\n", outstanding.size());
  std::fclose(f);
  return 0;
}

// A reader of the fleet's stream beside the agents: the time from each
// change's UpdateRecord to its entry reaching a blocked XREAD, which is
// the lag's first half (feed, agent, script, the server's wake-up); the
// rest is the other agents' apply and the watchers' looks.
int Probe(const std::vector<int>& ports, const std::string& stream, double seconds,
          const std::string& out) {
  // The node of the stream's slot: the one that does not redirect.
  tavosync::Link link;
  bool found = false;
  for (int port : ports) {
    if (!link.Connect("127.0.0.1", port, 1000, 2000, "")) return 2;
    tavosync::Reply r = link.Command({"XLEN", stream});
    if (r && r->type == REDIS_REPLY_INTEGER) {
      found = true;
      break;
    }
  }
  if (!found) return 2;
  std::vector<double> lags;
  tavosync::StreamPos pos;
  const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
  std::vector<tavosync::FleetEntry> entries;
  std::vector<tavosync::SkippedEntry> skipped;
  while (NowNs() < end) {
    tavosync::Reply r = link.Command({"XREAD", "COUNT", "1000", "BLOCK", "200", "STREAMS",
                                      stream, pos.Text()});
    if (!r) return 3;
    std::string fatal;
    if (!tavosync::DecodeRead(r.get(), stream, pos, 16, &entries, &skipped, &fatal))
      return 4;
    const int64_t now = NowNs();
    for (const tavosync::FleetEntry& e : entries) {
      int64_t t;
      std::memcpy(&t, e.data.data(), 8);
      lags.push_back(static_cast<double>(now - t) / 1e6);
      pos = e.pos;
    }
  }
  FILE* f = std::fopen(out.c_str(), "w");
  for (double l : lags) std::fprintf(f, "%.4f\n", l);
  std::fclose(f);
  return 0;
}

double InfoNumber(tavosync::Link& link, const char* section, const char* field) {
  tavosync::Reply r = link.Command({"INFO", section});
  if (!r || r->type != REDIS_REPLY_STRING) return -1;
  std::string s(r->str, r->len), key = std::string("\n") + field + ":";
  size_t at = s.find(key);
  return at == s.npos ? -1 : std::atof(s.c_str() + at + key.size());
}
// CPU seconds a process used so far (user and system).
double CpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long ut = 0, st = 0;
  // Fields after the name: state is 3, utime 14, stime 15.
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// The bench's Redis: one server, or a cluster of K primaries whose slots
// are split in equal ranges.
struct Servers {
  std::vector<pid_t> pids;
  std::vector<int> ports, bus;
  std::deque<tavosync::Link> links;

  bool Start(int k, const std::string& dir) {
    for (int i = 0; i < k; ++i) {
      const int port = FreePort();
      const std::string home = dir + "/node" + std::to_string(i);
      mkdir(home.c_str(), 0700);
      std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind",
                                       "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                       home};
      // The cluster bus on a free port of its own: by default it is the
      // port + 10000, which a free port above 55535 cannot have.
      if (k > 1)
        args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                                 home + "/nodes.conf", "--cluster-node-timeout", "5000",
                                 "--cluster-port", std::to_string(bus.emplace_back(FreePort()))});
      pids.push_back(Spawn(args, "", home + "/redis.log"));
      ports.push_back(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < k; ++i) links.emplace_back();
    for (int i = 0; i < k; ++i)
      if (!links[i].Connect("127.0.0.1", ports[i], 1000, 5000, "")) return false;
    if (k == 1) return true;
    for (int i = 0; i < k; ++i) {
      const int lo = 16384 * i / k, hi = 16384 * (i + 1) / k - 1;
      links[i].Command({"CLUSTER", "ADDSLOTSRANGE", std::to_string(lo), std::to_string(hi)});
      if (i > 0)
        links[0].Command({"CLUSTER", "MEET", "127.0.0.1", std::to_string(ports[i]),
                          std::to_string(bus[static_cast<size_t>(i)])});
    }
    for (int tries = 0; tries < 300; ++tries) {
      bool ok = true;
      for (auto& l : links) {
        tavosync::Reply r = l.Command({"CLUSTER", "INFO"});
        ok = ok && r && r->type == REDIS_REPLY_STRING &&
             std::string(r->str, r->len).find("cluster_state:ok") != std::string::npos;
      }
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  double Sum(double (*f)(tavosync::Link&, const char*, const char*), const char* section,
             const char* field) {
    double t = 0;
    for (auto& l : links) t += f(l, section, field);
    return t;
  }
  void Stop() {
    for (auto& l : links) l.Close();
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      Wait(p);
    }
  }
};

double Info(tavosync::Link& l, const char* section, const char* field) {
  return InfoNumber(l, section, field);
}

int main(int argc, char** argv) {
  std::vector<int> machines = {2, 4, 8};
  std::vector<double> rates = {10000};
  double seconds = 5;
  int shards = 1, nodes = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto list = [&](auto* out) {
      out->clear();
      for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ","))
        out->push_back(static_cast<typename std::decay_t<decltype(*out)>::value_type>(std::atof(p)));
    };
    if (a == "--quick") {
      seconds = 2;
    } else if (a == "--machines" && i + 1 < argc) {
      list(&machines);
    } else if (a == "--rates" && i + 1 < argc) {
      list(&rates);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--shards" && i + 1 < argc) {
      shards = std::atoi(argv[++i]);
    } else if (a == "--nodes" && i + 1 < argc) {
      nodes = std::atoi(argv[++i]);
    }
  }
  if (!tavosync::ValidShards(static_cast<uint32_t>(shards)) || nodes < 1 || nodes > 16) {
    std::fprintf(stderr, "--shards: 1, 2, 4, 8 or 16; --nodes: 1 to 16\n");
    return 2;
  }
  char tmpl[] = "/dev/shm/synclag-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (int n : machines) {
    for (double rate : rates) {
      const std::string run = dir + "/n" + std::to_string(n) + "r" + std::to_string(int(rate));
      mkdir(run.c_str(), 0700);
      Servers redis;
      if (!redis.Start(nodes, run)) {
        std::fprintf(stderr, "the bench's Redis did not start (%s)\n", run.c_str());
        redis.Stop();
        continue;
      }
      std::vector<pid_t> agents;
      std::vector<std::string> files, scopes;
      for (int k = 0; k < n; ++k) {
        const std::string scope = "lag" + std::to_string(getpid()) + "n" + std::to_string(n) + "m" +
                                  std::to_string(k);
        const std::string file = run + "/m" + std::to_string(k) + ".tavo";
        Wait(Spawn({TAVO_TOOL_FILE, "create", file, "--data-size", "16", "--max-size", "64M"},
                   scope, run + "/tool.log"));
        agents.push_back(Spawn({TAVO_TOOL_FILE, "sync", file, "--redis",
                                "127.0.0.1:" + std::to_string(redis.ports[k % nodes]), "--fleet",
                                "lag", "--shards", std::to_string(shards), "--no-save", "-v"},
                               scope, run + "/agent" + std::to_string(k) + ".log"));
        files.push_back(file);
        scopes.push_back(scope);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      const double in0 = redis.Sum(Info, "stats", "total_net_input_bytes");
      const double out0 = redis.Sum(Info, "stats", "total_net_output_bytes");
      const double mem0 = redis.Sum(Info, "memory", "used_memory");
      const double cpu0 =
          redis.Sum(Info, "cpu", "used_cpu_user") + redis.Sum(Info, "cpu", "used_cpu_sys");
      double agents0 = 0;
      for (pid_t a : agents) agents0 += CpuSeconds(a);
      const int64_t start = NowNs() + 300'000'000;
      std::vector<pid_t> procs;
      const std::string stream =
          "tavo:{" + tavosync::ShardTag("lag", static_cast<uint32_t>(shards), 0) + "}:s";
      const pid_t probe = fork();
      if (probe == 0) _exit(Probe(redis.ports, stream, seconds + 1.3, run + "/probe"));
      for (int k = 0; k < n; ++k) {
        const std::string out = run + "/lags" + std::to_string(k);
        pid_t p = fork();
        if (p == 0) _exit(Machine(k, n, scopes[k], files[k], rate / n, seconds, start, out));
        procs.push_back(p);
      }
      for (pid_t p : procs) Wait(p);
      Wait(probe);
      std::vector<double> toRedis;
      if (FILE* f = std::fopen((run + "/probe").c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, f)) toRedis.push_back(std::atof(line));
        std::fclose(f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double in1 = redis.Sum(Info, "stats", "total_net_input_bytes");
      const double out1 = redis.Sum(Info, "stats", "total_net_output_bytes");
      const double mem1 = redis.Sum(Info, "memory", "used_memory");
      const double cpu1 =
          redis.Sum(Info, "cpu", "used_cpu_user") + redis.Sum(Info, "cpu", "used_cpu_sys");
      double agents1 = 0;
      for (pid_t a : agents) agents1 += CpuSeconds(a);
      long long nkeys = 0;
      for (auto& l : redis.links) {
        tavosync::Reply keys = l.Command({"DBSIZE"});
        if (keys && keys->type == REDIS_REPLY_INTEGER) nkeys += keys->integer;
        // Where Redis's time went, by command (SYNC_LAG_STATS=1).
        if (std::getenv("SYNC_LAG_STATS")) {
          tavosync::Reply cs = l.Command({"INFO", "commandstats"});
          if (cs && cs->type == REDIS_REPLY_STRING)
            std::fprintf(stderr, "%.*s\n", static_cast<int>(cs->len), cs->str);
        }
      }
      std::vector<double> lags;
      size_t lost = 0;
      for (int k = 0; k < n; ++k) {
        FILE* f = std::fopen((run + "/lags" + std::to_string(k)).c_str(), "r");
        char line[64];
        while (f && std::fgets(line, sizeof line, f)) {
          if (std::strncmp(line, "lost ", 5) == 0)
            lost += std::strtoull(line + 5, nullptr, 10);
          else
            lags.push_back(std::atof(line));
        }
        if (f) std::fclose(f);
      }
      const double changes = rate * seconds;
      // The fleet's own keys besides the records': per shard a stream, a
      // counter and an epoch, and the shard count.
      const long long own = 3LL * shards + 1;
      std::printf(
          "{\"suite\":\"sync_lag\",\"machines\":%d,\"rate\":%.0f,\"shards\":%d,\"nodes\":%d,"
          "\"seconds\":%.1f,\"samples\":%zu,"
          "\"lost\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,"
          "\"to_reader_p50_ms\":%.3f,\"to_reader_p99_ms\":%.3f,"
          "\"wire_in_bytes_per_change\":%.0f,\"wire_out_bytes_per_change\":%.0f,"
          "\"redis_bytes_per_record\":%.0f,\"keys\":%lld,\"redis_cpu_us_per_change\":%.2f,"
          "\"agent_cpu_us_per_change\":%.2f,\"cores\":%ld}\n",
          n, rate, shards, nodes, seconds, lags.size(), lost, Pct(lags, 0.5), Pct(lags, 0.99),
          Pct(lags, 1.0), Pct(toRedis, 0.5), Pct(toRedis, 0.99), (in1 - in0) / changes,
          (out1 - out0) / changes,
          nkeys > own ? (mem1 - mem0) / static_cast<double>(nkeys - own) : -1.0, nkeys,
          (cpu1 - cpu0) * 1e6 / changes, (agents1 - agents0) * 1e6 / changes,
          sysconf(_SC_NPROCESSORS_ONLN));
      std::fflush(stdout);
      for (pid_t a : agents) {
        kill(a, SIGTERM);
        Wait(a);
      }
      redis.Stop();
    }
  }
  // The machines' lock objects stay in the user's object directory.
  const std::string objects = "/dev/shm/dovral." + std::to_string(getuid());
  std::string rmLocks = "rm -f '" + objects + "'/lock.lag" + std::to_string(getpid()) + "n*";
  if (std::system(rmLocks.c_str()) != 0) std::fprintf(stderr, "cannot remove the lock objects\n");
  if (std::getenv("SYNC_LAG_KEEP")) return 0;
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
