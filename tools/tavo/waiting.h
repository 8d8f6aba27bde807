// Telling the user that a command waits for a database another process
// holds: after a second of waiting, one line naming the holder (its pid and
// command line), and a Ctrl-C that ends the wait instead of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tavotool {

// Exit code of a command whose wait for a lock was ended by Ctrl-C (the
// shells' 128 + SIGINT).
inline constexpr int kExitInterrupted = 130;

// "pid 1234 (tavo shell db.tavo)": the process, and its command line when
// this user may read it; what is known of a holder whose pid is 0.
std::string DescribeHolder(int32_t pid, int32_t tid);

// A thread that looks at this process's longest lock wait ten times a
// second and prints the notice once per wait (and again when the holder
// changes). Started with the host; ended with the session.
class WaitWatch {
 public:
  explicit WaitWatch(bool quiet);
  ~WaitWatch();
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // The FILE the command waits for, and what a Ctrl-C during that wait
  // leaves ("nothing was changed").
  void SetSubject(const std::string& subject, const std::string& leaves);

 private:
  void Run();

  const bool quiet_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string subject_ = "tavo";
  std::string leaves_;
  std::thread thread_;
};

// Installs the Ctrl-C of one-shot commands: while a thread waits for a
// lock it ends the wait (the command then fails and main reports the
// interruption); otherwise it stops the process as it always did.
void InstallWaitInterrupt();
// True once a Ctrl-C ended a wait; the line main prints for it.
bool WaitInterrupted();
// The same, and forgets it (the shell goes on with its next line).
bool ClearWaitInterrupted();
std::string InterruptedLine();
// Called by handlers of their own (the shell's): ends the waits under way;
// true when there were any.
bool InterruptWaits();

}  // namespace tavotool
