// A hostile Redis: a stand-in server (fake_redis.py) that sends replies
// out of form, entries of wrong sizes and IDs, huge lengths, and closes in
// the middle of a reply. The agent survives, counts and logs what it
// skips, and the database keeps exactly what it held.
#include "sync/sync_support.h"

namespace {

using synctest::On;
using testsupport::ScratchDir;

class Hostile : public ::testing::TestWithParam<const char*> {};

TEST_P(Hostile, TheAgentSurvivesAndTheDatabaseIsUntouched) {
  if (!synctest::OnPath("python3")) GTEST_SKIP() << "no python3";
  ScratchDir dir;
  const std::string db = dir.file("db.tavo");
  const std::string scope = std::string("hostile") + GetParam() + std::to_string(getpid());
  ASSERT_EQ(On(scope, {"create", db, "--data-size", "8"}).code, 0);
  ASSERT_EQ(On(scope, {"put", db, "0x1122334455667788", "0102030405060708"}).code, 0);
  ASSERT_EQ(On(scope, {"put", db, "0x99", "1111111111111111"}).code, 0);
  const std::string before = On(scope, {"list", db}).out;

  const int port = synctest::FreePort();
  const pid_t test = getpid();
  pid_t server = fork();
  if (server == 0) {
    synctest::DieWithTest(test);
    execlp("python3", "python3", TAVO_SOURCE_DIR "/tests/sync/fake_redis.py",
           std::to_string(port).c_str(), GetParam(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(synctest::Pings(port, 5000));
  const std::string log = dir.file("agent.log");
  // The database must stay live for the check, so a plain holder keeps it
  // while the agent runs and after it stops.
  setenv("DOVRAL_SYNC_SCOPE", scope.c_str(), 1);
  tooltest::Process holder({"shell", db});
  ASSERT_EQ(holder.Ask("get 0x99"), "1111111111111111");
  pid_t agent = synctest::StartAgent(scope, db, "127.0.0.1:" + std::to_string(port), "f", log,
                                     {"--no-save", "--timeout", "200"});
  const bool entries = std::string(GetParam()) == "entries";
  // Long enough for several rounds of reconnecting; for the entries, until
  // the status counts the skipped ones.
  if (entries) {
    EXPECT_TRUE(synctest::InfoShows(scope, db, "skipped 1")) << testsupport::ReadFileBytes(log);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(kill(agent, 0), 0) << "the agent died:\n" << testsupport::ReadFileBytes(log);
  EXPECT_EQ(synctest::StopAgent(agent), 0) << testsupport::ReadFileBytes(log);
  EXPECT_EQ(On(scope, {"list", db}).out, before);
  EXPECT_NE(On(scope, {"info", db}).out.find("other holders      1"), std::string::npos)
      << "the check must see the live database";
  const std::string text = testsupport::ReadFileBytes(log);
  if (entries) {
    // Nine entries of the stream and one key out of form: each skipped
    // with its reason, counted in the status.
    EXPECT_NE(text.find("data of 3 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("record ID not 16 hex digits"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown operation"), std::string::npos) << text;
    EXPECT_NE(text.find("a field is missing"), std::string::npos) << text;
    EXPECT_NE(text.find("a delete with data"), std::string::npos) << text;
    EXPECT_NE(text.find("out of form or order"), std::string::npos) << text;
  }
  holder.Send("quit");
  EXPECT_EQ(holder.Finish(), 0);
  kill(server, SIGKILL);
  tooltest::WaitCode(server);
  unsetenv("DOVRAL_SYNC_SCOPE");
}

INSTANTIATE_TEST_SUITE_P(Servers, Hostile,
                         ::testing::Values("garbage", "entries", "huge", "close"));

}  // namespace
