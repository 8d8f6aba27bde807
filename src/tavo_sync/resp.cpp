// The agent's Redis connection: hiredis for the wire, with bounded reply
// objects and a read loop that watches the buffer.
#include "resp.h"

#include <hiredis/sds.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tavosync {

namespace {

// hiredis's own reply objects (freeReplyObject frees them), made only
// within the bounds; a refusal is the reader's out-of-memory error, which
// ends the connection.
redisReply* NewReply(const redisReadTask* task, int type) {
  // Zeroed memory leaves str, element and elements empty, so freeReplyObject can also release a
  // reply whose construction stopped halfway.
  auto* r = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
  if (!r) return nullptr;
  r->type = type;
  if (task->parent) {
    auto* parent = static_cast<redisReply*>(task->parent->obj);
    if (!parent || parent->type != REDIS_REPLY_ARRAY || task->idx < 0 ||
        static_cast<size_t>(task->idx) >= parent->elements) {
      std::free(r);
      return nullptr;
    }
    // From here the parent owns r. Callers therefore allocate their own memory first and let
    // NewReply be the last step that can fail.
    parent->element[task->idx] = r;
  }
  return r;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  if (len > kMaxReplyString) return nullptr;
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, str, len);
  copy[len] = '\0';
  // The task's type is kept, so status, error and bulk strings stay distinct; Connect relies on
  // this to recognise a refused AUTH.
  redisReply* r = NewReply(task, task->type);
  if (!r) {
    std::free(copy);
    return nullptr;
  }
  r->str = copy;
  r->len = len;
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  // A count of exactly 1,048,576 still passes. Zero is valid too and leaves element null.
  if (elements < 0 || elements > kMaxReplyElements) return nullptr;
  redisReply** items = nullptr;
  if (elements > 0) {
    items = static_cast<redisReply**>(std::calloc(static_cast<size_t>(elements), sizeof *items));
    if (!items) return nullptr;
  }
  redisReply* r = NewReply(task, REDIS_REPLY_ARRAY);
  if (!r) {
    std::free(items);
    return nullptr;
  }
  r->element = items;
  r->elements = static_cast<size_t>(elements);
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  redisReply* r = NewReply(task, REDIS_REPLY_INTEGER);
  if (r) r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) { return NewReply(task, REDIS_REPLY_NIL); }

void FreeObject(void* p) { freeReplyObject(p); }

redisReplyObjectFunctions g_bounded = {CreateString, CreateArray, CreateInteger, CreateNil,
                                       FreeObject};

// 1500 ms becomes {1, 500000}. As a socket time-out, 0 ms means no limit rather than no waiting.
timeval Tv(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

redisReader* NewBoundedReader() { return redisReaderCreateWithFunctions(&g_bounded); }

void BoundReader(redisReader* r) { r->fn = &g_bounded; }

// 'why' is already a separate string, so callers may build it from c_->errstr although Close frees
// that context. Close leaves error_ alone.
bool Link::Fail(const std::string& why) {
  error_ = why;
  Close();
  return false;
}

bool Link::Connect(const std::string& host, int port, int timeoutMs, int ioTimeoutMs,
                   const std::string& password) {
  Close();
  error_.clear();
  c_ = redisConnectWithTimeout(host.c_str(), port, Tv(timeoutMs));
  if (!c_) return Fail("cannot allocate a connection");
  if (c_->err) return Fail(std::string("cannot connect: ") + c_->errstr);
  // Must precede the first command, so that even the AUTH reply is built within the bounds.
  BoundReader(c_->reader);
  (void)redisEnableKeepAlive(c_);
  if (!SetIoTimeout(ioTimeoutMs)) return false;
  out_ = in_ = 0;
  if (!password.empty()) {
    Reply r = Command({"AUTH", password});
    if (!r) return false;
    if (r->type == REDIS_REPLY_ERROR) return Fail("the server refused the password");
  }
  return true;
}

void Link::Close() {
  if (c_) redisFree(c_);
  c_ = nullptr;
  // Replies still owed on the old connection will never come; a leftover count would make Flush
  // wait for them on the next one.
  queued_ = 0;
}

bool Link::SetIoTimeout(int ms) {
  // A closed link keeps its earlier error text.
  if (!c_) return false;
  if (redisSetTimeout(c_, Tv(ms)) != REDIS_OK) return Fail("cannot set the time-out");
  return true;
}

void Link::Append(const std::vector<std::string_view>& args) {
  if (!c_) return;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Lengths are passed because a string_view need not end in a zero byte. Only a command hiredis
  // accepted is counted, since each count makes Flush wait for one reply.
  if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
      REDIS_OK)
    ++queued_;
}

bool Link::WriteAll() {
  int done = 0;
  while (!done) {
    const size_t pending = c_->obuf ? sdslen(c_->obuf) : 0;
    if (redisBufferWrite(c_, &done) != REDIS_OK)
      return Fail(std::string("cannot write: ") + (c_->errstr[0] ? c_->errstr : "closed"));
    const size_t left = c_->obuf ? sdslen(c_->obuf) : 0;
    // One write may send only part of the buffer: with 100 bytes pending and 40 left, 60 are
    // added, and the next pass adds the rest.
    out_ += pending - left;
  }
  return true;
}

Reply Link::ReadOne() {
  void* reply = nullptr;
  // One read can bring in several pipelined replies, so the buffered bytes are tried first; going
  // straight to the socket could block until the time-out for data already here.
  if (redisGetReplyFromReader(c_, &reply) != REDIS_OK) {
    Fail(std::string("bad reply: ") + c_->errstr);
    return nullptr;
  }
  while (!reply) {
    // Sampled before each read because parsing may drop consumed bytes from the buffer in between.
    const size_t before = c_->reader->len;
    if (redisBufferRead(c_) != REDIS_OK) {
      Fail(std::string("cannot read: ") +
           (c_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == ETIMEDOUT)
                ? "timed out"
                : (c_->errstr[0] ? c_->errstr : "closed")));
      return nullptr;
    }
    if (c_->reader->len > before) in_ += c_->reader->len - before;
    // Checked before parsing, since an unfinished reply keeps growing the buffer.
    if (c_->reader->len > kMaxBuffered) {
      Fail("reply too large");
      return nullptr;
    }
    if (redisGetReplyFromReader(c_, &reply) != REDIS_OK) {
      Fail(std::string("bad reply: ") + c_->errstr);
      return nullptr;
    }
  }
  return Reply(static_cast<redisReply*>(reply));
}

Reply Link::Command(const std::vector<std::string_view>& args) {
  if (!c_) {
    if (error_.empty()) error_ = "not connected";
    return nullptr;
  }
  Append(args);
  std::vector<Reply> replies;
  // Flush also collects replies to commands queued earlier: with two waiting, three are read, the
  // first two are dropped and the last is returned.
  if (!Flush(&replies) || replies.empty()) return nullptr;
  return std::move(replies.back());
}

bool Link::Send() {
  if (!c_) return Fail(error_.empty() ? "not connected" : error_);
  // queued_ stays unchanged, as it counts replies still owed; each Receive takes one off.
  return WriteAll();
}

Reply Link::Receive() {
  if (!c_) {
    Fail(error_.empty() ? "not connected" : error_);
    return nullptr;
  }
  // The test keeps the unsigned count from wrapping below zero.
  if (queued_ > 0) --queued_;
  return ReadOne();
}

bool Link::Flush(std::vector<Reply>* replies) {
  replies->clear();
  if (!c_) return Fail(error_.empty() ? "not connected" : error_);
  const size_t n = queued_;
  queued_ = 0;
  if (!WriteAll()) return false;
  for (size_t i = 0; i < n; ++i) {
    Reply r = ReadOne();
    // Null means the link broke; a Redis nil arrives as a reply object. Replies read before the
    // break remain in the list.
    if (!r) return false;
    replies->push_back(std::move(r));
  }
  return true;
}

}  // namespace tavosync
