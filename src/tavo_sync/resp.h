// A connection to Redis over hiredis (RESP2) for the agent: commands and
// pipelines with a time-out on every read and write, a reader that refuses
// replies beyond fixed bounds, and errors in words. Nothing the server
// sends is trusted: every reply is checked by its caller (entry.h).
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavosync {

// Bounds on what one reply may hold; a server that passes them is dropped.
constexpr long long kMaxReplyElements = 1 << 20;
constexpr size_t kMaxReplyString = 64u << 20;
constexpr size_t kMaxBuffered = 256u << 20;

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A reader that builds hiredis's reply objects within the bounds above
// (the fuzz target feeds it directly).
redisReader* NewBoundedReader();
// Installs the bounded reply functions on an existing reader.
void BoundReader(redisReader* r);

class Link {
 public:
  Link() = default;
  ~Link() { Close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects within timeoutMs; every later read or write waits at most
  // ioTimeoutMs. AUTH with 'password' when it is not empty.
  bool Connect(const std::string& host, int port, int timeoutMs, int ioTimeoutMs,
               const std::string& password);
  void Close();
  bool connected() const { return c_ != nullptr; }
  // Changes the wait of reads (a blocking XREAD waits longer).
  bool SetIoTimeout(int ms);

  // One command; null on a broken link (then closed, error() says why).
  // An error reply is a reply: the caller looks at its type.
  Reply Command(const std::vector<std::string_view>& args);
  // Queues a command for Flush.
  void Append(const std::vector<std::string_view>& args);
  // Sends the queued commands and reads one reply for each, in order.
  bool Flush(std::vector<Reply>* replies);
  // The two halves of Flush, so that commands on several links are in
  // flight at once: Send writes what is queued, Receive reads one reply.
  bool Send();
  Reply Receive();

  const std::string& error() const { return error_; }
  // Bytes written and read since the connection was made.
  uint64_t bytesOut() const { return out_; }
  uint64_t bytesIn() const { return in_; }

 private:
  bool Fail(const std::string& why);
  bool WriteAll();
  Reply ReadOne();

  redisContext* c_ = nullptr;
  std::string error_;
  size_t queued_ = 0;
  uint64_t out_ = 0, in_ = 0;
};

}  // namespace tavosync
