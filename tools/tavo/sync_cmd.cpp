// `tavo sync FILE --redis HOST:PORT --fleet NAME` (or --sentinel HOST:PORT
// --master NAME for a primary that Sentinel fails over): the command line of the
// replication agent (src/tavo_sync/agent.h); the agent runs in the
// foreground until SIGTERM or SIGINT, then saves FILE.
#include "sync_cmd.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <tavo/feed.h>

#include <agent.h>

namespace tavotool {

namespace {

// The values of one sync command line. AddSyncCommand binds its options to these fields, so the
// initial values are the defaults when an option is absent, and CmdSync checks them before the
// agent sees them.
struct SyncArgs {
  std::string redis, sentinel, master, fleet, passwordFile;
  uint32_t streamLen = 100000;
  uint32_t shards = 1;
  int timeoutMs = 500;
  bool noSave = false;
};

// Checks the options, copies them into AgentOptions and stays in RunAgent until the agent ends.
// The checks come before ctx.Db(), so a bad argument is reported before the database is asked for.
int CmdSync(Context& ctx, const SyncArgs& s) {
  tavosync::AgentOptions o;
  o.file = ctx.file();
  // The two sides are equal when both options are empty and also when both are given, so exactly
  // one of them must be present.
  if (s.redis.empty() == s.sentinel.empty())
    UsageFail("one of --redis HOST:PORT and --sentinel HOST:PORT[,...] is needed");
  if (!s.redis.empty() && !tavosync::ParseEndpoint(s.redis, &o.host, &o.port))
    UsageFail("--redis: HOST:PORT expected, not '" + s.redis + "'");
  if (!s.sentinel.empty()) {
    if (!tavosync::ParseEndpoints(s.sentinel, &o.sentinels))
      UsageFail("--sentinel: HOST:PORT[,HOST:PORT...] expected (at most 16), not '" + s.sentinel +
                "'");
    if (!tavosync::ValidMasterName(s.master))
      UsageFail("--master: the sentinels' name of the primary, 1 to 63 letters, digits, '.', '_' "
                "or '-'");
    o.master = s.master;
  } else if (!s.master.empty()) {
    UsageFail("--master goes with --sentinel");
  }
  if (!tavosync::ValidFleetName(s.fleet))
    UsageFail("--fleet: 1 to 63 letters, digits, '.', '_' or '-'");
  if (s.streamLen < 100) UsageFail("--stream-len: at least 100");
  if (!tavosync::ValidShards(s.shards))
    UsageFail("--shards: 1, 2, 4, 8 or 16 (the same on every machine of the fleet)");
  if (s.timeoutMs < 10 || s.timeoutMs > 60000) UsageFail("--timeout: 10 to 60000 ms");
  // The password never comes from the command line, where every process
  // of the machine could read it.
  if (!s.passwordFile.empty()) {
    // A named password file takes precedence: if it cannot be read the command fails and does not
    // fall back to REDISCLI_AUTH. An empty variable counts as unset.
    std::string why;
    if (!tavosync::ReadPasswordFile(s.passwordFile, &o.password, &why))
      throw Failure{kExitUsage, s.passwordFile + ": cannot take the password: " + why};
  } else if (const char* env = std::getenv("REDISCLI_AUTH"); env && *env) {
    o.password = env;
  }
  o.fleet = s.fleet;
  o.verbosity = ctx.session.verbose() ? 1 : 0;
  o.streamLen = s.streamLen;
  o.shards = s.shards;
  o.timeoutMs = s.timeoutMs;
  OpenDatabase& db = ctx.Db();
  uint32_t days = 0, got = 0;
  // The cap keeps the seconds within 32 bits: 49000 days are 4233600000 s, while 49711 days would
  // already wrap around. If the property cannot be read, ttlSeconds keeps its default.
  if (dv_property_get(db.db.get(), PROP_MAX_AGE_DAYS, &days, sizeof days, &got) >= 0)
    o.ttlSeconds = days > 49000 ? 49000u * 86400u : days * 86400u;
  std::string error;
  const int rc = tavosync::RunAgent(db.db, o, &error);
  // The agent's non-zero result becomes the exit code of the tool; 3 also gets its error name in
  // the message.
  if (rc == 3) throw Failure{rc, ctx.file() + ": " + error + " (errOBJECT_ALREADY_EXISTS)"};
  if (rc != 0) throw Failure{rc, ctx.file() + ": " + error};
  // A failed run has thrown by now, so only a run that returned 0 saves the database.
  if (!s.noSave) ctx.session.Save(db);
  return kExitOk;
}

// Formats milliseconds since the Unix epoch as UTC and drops the fraction: 1500 gives
// 1970-01-01T00:00:01Z. Zero means that no time was recorded and gives "?".
std::string Clock(uint64_t ms) {
  if (ms == 0) return "?";
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string AgentText(hOBJECT db) {
  TavoFeedStatus s{};
  uint32_t got = 0;
  if (!db || dv_property_get(db, PROP_FEED_AGENT, &s, sizeof s, &got) < 0) return "";
  // Both arrays are read as C strings below, so a terminator is forced in case the stored bytes
  // have none.
  s.szFleet[sizeof s.szFleet - 1] = 0;
  s.szPosition[sizeof s.szPosition - 1] = 0;
  // A recorded pid can outlive its process, so a non-zero pid counts as running only if
  // dv_process_gone does not report it gone.
  const bool running = s.dwPid != 0 && !dv_process_gone(s.dwPid);
  std::string text = "fleet " + std::string(s.szFleet) + ", ";
  if (!running) {
    text += "no agent running (last seen " + Clock(s.qwHeartbeatMs) + ")";
  } else {
    text += "pid " + std::to_string(s.dwPid) + ", ";
    // qwSinceMs serves both states: it is printed as the start of the connection or of the time
    // without one.
    text += s.bConnected ? "connected since " + Clock(s.qwSinceMs) + ", lag " +
                               std::to_string(s.dwLagMs) + " ms"
                         : "not connected since " + Clock(s.qwSinceMs);
  }
  text += ", position " + std::string(s.szPosition[0] ? s.szPosition : "none") + ", sent " +
          std::to_string(s.qwSent) + ", applied " + std::to_string(s.qwApplied) + ", skipped " +
          std::to_string(s.qwSkipped);
  return text;
}

// Only registers the command: parsing fills 'file' and the options, and the callback stores the
// work in 'run' for the caller to start later with a Context.
void AddSyncCommand(CLI::App& app, std::string& file, Command& run) {
  // Static because the option bindings and the stored command use it after this function has
  // returned; a local would dangle.
  static SyncArgs s;
  CLI::App* c = app.add_subcommand(
      "sync", "replicate the database with a fleet of machines through Redis (runs until SIGTERM)");
  c->add_option("FILE", file, "the database file")->required();
  c->add_option("--redis", s.redis, "the Redis server, HOST:PORT");
  c->add_option("--sentinel", s.sentinel,
                "Sentinels, HOST:PORT[,HOST:PORT...], that name the Redis primary (with --master)");
  c->add_option("--master", s.master, "the sentinels' name of the primary");
  c->add_option("--fleet", s.fleet, "the fleet's name: every machine of the fleet uses the same")
      ->required();
  c->add_option("--password-file", s.passwordFile,
                "the file holding the Redis password (mode 600); else $REDISCLI_AUTH");
  c->add_option("--stream-len", s.streamLen, "entries the fleet's stream keeps (default 100000)");
  c->add_option("--shards", s.shards,
                "streams the fleet is split over by the IDs' top bits: 1 (default), 2, 4, 8 or 16; "
                "the same on every machine");
  c->add_option("--timeout", s.timeoutMs, "connect and command time-out in ms (default 500)");
  c->add_flag("--no-save", s.noSave, "do not save FILE when stopped");
  c->footer(
      "Publishes the inserts, overwrites and deletes that this machine's processes make, and "
      "applies every other machine's; evictions and age purges stay local. -v prints its state "
      "every second.");
  // 'run' is captured by reference and must live until parsing is done. The inner lambda captures
  // nothing, since 's' is static.
  c->callback([&run] { run = [](Context& ctx) { return CmdSync(ctx, s); }; });
}

}  // namespace tavotool
