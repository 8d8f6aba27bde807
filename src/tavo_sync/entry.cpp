// Checks of everything the agent reads from Redis.
#include "entry.h"

#include <cctype>
#include <cstdio>

namespace tavosync {

std::string StreamPos::Text() const {
  // Two 20-digit numbers, the dash and the terminating zero take 42 bytes, so no position is cut
  // short.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu-%llu", static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(seq));
  return buf;
}

// Takes bare digits, with no sign or space, and leaves *out alone on failure. Twenty characters is
// the length of UINT64_MAX, so longer text is refused before the loop.
bool ParseDecimal(std::string_view t, uint64_t* out) {
  if (t.empty() || t.size() > 20) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because an unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes; for a 6 the bound drops
    // to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Splits at the first dash. A second dash lands in the sequence part, where ParseDecimal refuses
// it, as it does an empty half such as "5-".
bool ParseStreamPos(std::string_view t, StreamPos* out) {
  const size_t dash = t.find('-');
  if (dash == t.npos) return false;
  StreamPos p;
  if (!ParseDecimal(t.substr(0, dash), &p.ms) || !ParseDecimal(t.substr(dash + 1), &p.seq))
    return false;
  *out = p;
  return true;
}

// Reads exactly what HexId writes: 16 digits, upper case only, so an ID has a single accepted
// spelling. The fixed length also means the shifts below never push out a digit.
bool ParseHexId(std::string_view t, uint64_t* out) {
  if (t.size() != 16) return false;
  uint64_t v = 0;
  for (char c : t) {
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint64_t>(c - 'A' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

std::string HexId(uint64_t id) {
  // Sixteen digits and the terminating zero; 255 becomes 00000000000000FF.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
  return buf;
}

namespace {

bool IsString(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) && r->str;
}
// Call only after IsString. The view borrows the reply's memory, so it ends with the reply; it
// goes by len, so zero bytes inside binary data survive.
std::string_view Str(const redisReply* r) { return {r->str, r->len}; }

// One entry's fields; false with why.
bool DecodeFields(const redisReply* f, uint32_t dataSize, FleetEntry* e, std::string* why) {
  // The fields come as one flat array, name then value, so an odd count cannot be paired.
  if (!f || f->type != REDIS_REPLY_ARRAY || f->elements % 2 != 0) {
    *why = "fields are not pairs";
    return false;
  }
  // A flag both marks a field as present and closes its branch to a second one: a repeated "i"
  // falls through to the last else and is refused like an unknown name.
  bool hasO = false, hasI = false, hasD = false, hasN = false, hasS = false;
  // Held back until the loop ends, since "d" may come before "o" and its permitted size depends on
  // the operation.
  std::string_view data;
  for (size_t k = 0; k + 1 < f->elements; k += 2) {
    const redisReply* name = f->element[k];
    const redisReply* value = f->element[k + 1];
    if (!IsString(name) || !IsString(value)) {
      *why = "a field that is no string";
      return false;
    }
    const std::string_view n = Str(name), v = Str(value);
    if (n == "o" && !hasO) {
      hasO = true;
      if (v == "p")
        e->op = kOpPut;
      else if (v == "d")
        e->op = kOpDelete;
      else {
        *why = "unknown operation";
        return false;
      }
    } else if (n == "i" && !hasI) {
      hasI = true;
      if (!ParseHexId(v, &e->id)) {
        *why = "record ID not 16 hex digits";
        return false;
      }
    } else if (n == "d" && !hasD) {
      hasD = true;
      data = v;
    } else if (n == "n" && !hasN) {
      hasN = true;
      if (!ParseDecimal(v, &e->n)) {
        *why = "sequence number not decimal";
        return false;
      }
    } else if (n == "s" && !hasS) {
      hasS = true;
      if (!ParseHexId(v, &e->node)) {
        *why = "source not 16 hex digits";
        return false;
      }
    } else {
      *why = "unknown or repeated field";
      return false;
    }
  }
  // A delete must carry "d" too, with an empty value.
  if (!hasO || !hasI || !hasD || !hasN || !hasS) {
    *why = "a field is missing";
    return false;
  }
  if (e->op == kOpPut && data.size() != dataSize) {
    *why = "data of " + std::to_string(data.size()) + " bytes, the database's records hold " +
           std::to_string(dataSize);
    return false;
  }
  if (e->op == kOpDelete && !data.empty()) {
    *why = "a delete with data";
    return false;
  }
  e->data = data;
  return true;
}

}  // namespace

// Separates two kinds of failure. A reply of the wrong shape or order sets *fatal and returns
// false; an entry whose fields are bad goes to *skipped with its position and reason, and decoding
// continues. After false, *entries may still hold those decoded before the fault.
bool DecodeRead(const redisReply* r, std::string_view stream, StreamPos after, uint32_t dataSize,
                std::vector<FleetEntry>* entries, std::vector<SkippedEntry>* skipped,
                std::string* fatal) {
  entries->clear();
  skipped->clear();
  if (!r) {
    *fatal = "no reply";
    return false;
  }
  // Nil means the read found nothing new: success, with both lists empty.
  if (r->type == REDIS_REPLY_NIL) return true;
  if (r->type == REDIS_REPLY_ERROR) {
    *fatal = "the server answered: " + std::string(r->str ? r->str : "", r->str ? r->len : 0);
    return false;
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 1) {
    *fatal = "not a reply of one stream";
    return false;
  }
  const redisReply* s = r->element[0];
  // The order of the tests matters: each pointer and type is checked before the next test looks
  // through it.
  if (!s || s->type != REDIS_REPLY_ARRAY || s->elements != 2 || !IsString(s->element[0]) ||
      Str(s->element[0]) != stream || !s->element[1] || s->element[1]->type != REDIS_REPLY_ARRAY) {
    *fatal = "not a reply of the fleet's stream";
    return false;
  }
  const redisReply* list = s->element[1];
  StreamPos last = after;
  for (size_t i = 0; i < list->elements; ++i) {
    const redisReply* e = list->element[i];
    if (!e || e->type != REDIS_REPLY_ARRAY || e->elements != 2 || !IsString(e->element[0])) {
      *fatal = "an entry without an ID";
      return false;
    }
    StreamPos pos;
    // IDs must rise strictly, starting above 'after'. After 5-1, a 5-2 is taken, but a second 5-2
    // ends the decoding, so no entry is delivered twice.
    if (!ParseStreamPos(Str(e->element[0]), &pos) || pos <= last) {
      *fatal = "an entry ID out of form or order";
      return false;
    }
    // Moves on before the fields are decoded, so a skipped entry still counts for the order of the
    // next.
    last = pos;
    FleetEntry fe;
    fe.pos = pos;
    std::string why;
    if (DecodeFields(e->element[1], dataSize, &fe, &why)) {
      entries->push_back(std::move(fe));
    } else {
      skipped->push_back(SkippedEntry{pos, true, why});
    }
  }
  return true;
}

// The first byte is the operation and the rest is the data: with a dataSize of 8, a put is 9 bytes
// and a delete is 1. *data points into value and must not outlive it; *op and *data are set only
// on success.
bool DecodeValue(std::string_view value, uint32_t dataSize, uint32_t* op, std::string_view* data,
                 const char** why) {
  if (value.empty()) {
    *why = "empty value";
    return false;
  }
  if (value[0] == 'p') {
    if (value.size() - 1 != dataSize) {
      *why = "value of another data size";
      return false;
    }
    *op = kOpPut;
  } else if (value[0] == 'd') {
    if (value.size() != 1) {
      *why = "a delete with data";
      return false;
    }
    *op = kOpDelete;
  } else {
    *why = "unknown operation";
    return false;
  }
  *data = value.substr(1);
  return true;
}

// The length is compared first, so exactly 16 characters remain after the prefix for ParseHexId.
bool DecodeKey(std::string_view key, std::string_view prefix, uint64_t* id) {
  if (key.size() != prefix.size() + 16 || key.substr(0, prefix.size()) != prefix) return false;
  return ParseHexId(key.substr(prefix.size()), id);
}

namespace {

// A host name or address as a server may name one.
bool HostChars(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  // The unsigned type is needed: isalnum is undefined for negative values, which a plain char
  // above 127 can be. Colons are let through for IPv6 addresses.
  for (unsigned char c : h)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  return true;
}

}  // namespace

// Expects a pair of host and port, the port as a string too. Both outputs are written only after
// every check has passed.
bool ParsePrimary(const redisReply* r, std::string* host, int* port) {
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;
  const redisReply* h = r->element[0];
  const redisReply* p = r->element[1];
  if (!h || !p || h->type != REDIS_REPLY_STRING || p->type != REDIS_REPLY_STRING) return false;
  if (!HostChars({h->str, h->len})) return false;
  uint64_t n = 0;
  if (!ParseDecimal({p->str, p->len}, &n) || n == 0 || n > 65535) return false;
  host->assign(h->str, h->len);
  *port = static_cast<int>(n);
  return true;
}

// Takes a word, a slot and a node: "MOVED 3999 node-a:6381" has its spaces at 5 and 10 and yields
// node-a and 6381. The first word is not examined, and the slot is checked but not returned.
bool ParseRedirect(std::string_view error, std::string* host, int* port) {
  const size_t first = error.find(' ');
  if (first == error.npos) return false;
  const size_t second = error.find(' ', first + 1);
  if (second == error.npos) return false;
  uint64_t slot = 0;
  // Redis Cluster has 16384 slots, numbered from 0.
  if (!ParseDecimal(error.substr(first + 1, second - first - 1), &slot) || slot > 16383)
    return false;
  const std::string_view node = error.substr(second + 1);
  // The last colon sets off the port, so an IPv6 host keeps its own colons. A node with nothing
  // before the port fails in HostChars.
  const size_t colon = node.rfind(':');
  if (colon == node.npos || !HostChars(node.substr(0, colon))) return false;
  uint64_t p = 0;
  if (!ParseDecimal(node.substr(colon + 1), &p) || p == 0 || p > 65535) return false;
  host->assign(node.substr(0, colon));
  *port = static_cast<int>(p);
  return true;
}

}  // namespace tavosync
