// The tracer's formatter: printf-style %d %u %x %X %c %s %p %% with the
// '-' and '0' flags and widths, the I64 prefix for 64-bit arguments, and
// %terr for result values; plus the names of the result values.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dovral/host_internal.h"

namespace dovral {
namespace {

struct ErrorName {
  tERROR value;
  const char* name;
};

// The shared table of result codes, in its order: the first name of a
// value wins.
constexpr ErrorName kErrorNames[] = {
#define DV_NAME_ENTRY(value, name) {DV_ERR(value), name},
    DV_RESULT_NAMES(DV_NAME_ENTRY)
#undef DV_NAME_ENTRY
};

// Widths beyond this are clamped; no trace needs more.
constexpr size_t kMaxWidth = 4096;

// Appends to a caller's buffer of 'cap' bytes, counting what did not fit.
class Sink {
 public:
  Sink(char* out, size_t cap) : out_(out), cap_(cap) {}
  void Put(char c) {
    if (len_ + 1 < cap_) out_[len_] = c;
    ++len_;
  }
  void Put(std::string_view s) {
    for (char c : s) Put(c);
  }
  void Pad(char c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  size_t Finish() {
    if (cap_) out_[len_ < cap_ ? len_ : cap_ - 1] = '\0';
    return len_;
  }

 private:
  char* out_;
  size_t cap_;
  size_t len_ = 0;
};

struct Directive {
  bool left = false;
  bool zero = false;
  size_t width = 0;
};

// Writes sign and body padded to the width; zero padding goes between the
// sign and the digits, and only numbers take it.
void Emit(Sink& out, const Directive& dir, std::string_view sign, std::string_view body,
          bool numeric) {
  const size_t n = sign.size() + body.size();
  const size_t pad = dir.width > n ? dir.width - n : 0;
  if (dir.left) {
    out.Put(sign);
    out.Put(body);
    out.Pad(' ', pad);
  } else if (dir.zero && numeric) {
    out.Put(sign);
    out.Pad('0', pad);
    out.Put(body);
  } else {
    out.Pad(' ', pad);
    out.Put(sign);
    out.Put(body);
  }
}

// Digits of v in base 10 or 16, written backwards from the end of buf.
std::string_view Digits(char (&buf)[24], uint64_t v, unsigned base, bool upper,
                        size_t minDigits = 1) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* end = buf + sizeof buf;
  char* p = end;
  size_t n = 0;
  do {
    *--p = set[v % base];
    v /= base;
    ++n;
  } while (v != 0 || n < minDigits);
  return std::string_view(p, static_cast<size_t>(end - p));
}

void EmitError(Sink& out, const Directive& dir, tERROR e) {
  char hex[24];
  std::string text;
  std::string_view value = Digits(hex, static_cast<uint32_t>(e), 16, true, 8);
  if (const char* name = KnownErrorName(e)) {
    text = std::string(name) + " (0x" + std::string(value) + ")";
  } else {
    text = "0x" + std::string(value);
  }
  Emit(out, dir, {}, text, false);
}

}  // namespace

const char* KnownErrorName(tERROR e) {
  for (const ErrorName& n : kErrorNames)
    if (n.value == e) return n.name;
  return nullptr;
}

std::string FormatV(const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[512];
  const size_t n = dv_format(small, sizeof small, fmt, args);
  std::string line;
  if (n < sizeof small) {
    line.assign(small, n);
  } else {
    line.resize(n);
    dv_format(line.data(), n + 1, fmt, again);
  }
  va_end(again);
  return line;
}

}  // namespace dovral

using dovral::Directive;

extern "C" DV_EXPORT size_t dv_format(char* out, size_t cap, const char* fmt, va_list args) {
  dovral::Sink sink(out, out ? cap : 0);
  if (!fmt) return sink.Finish();
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      sink.Put(*p++);
      continue;
    }
    const char* start = p++;
    Directive dir;
    for (;; ++p) {
      if (*p == '-') {
        dir.left = true;
      } else if (*p == '0') {
        dir.zero = true;
      } else {
        break;
      }
    }
    while (*p >= '0' && *p <= '9') {
      dir.width = dir.width * 10 + static_cast<size_t>(*p - '0');
      if (dir.width > dovral::kMaxWidth) dir.width = dovral::kMaxWidth;
      ++p;
    }
    bool wide = false;
    if (std::strncmp(p, "I64", 3) == 0) {
      wide = true;
      p += 3;
    }
    char digits[24];
    const char conv = *p;
    if (!wide && std::strncmp(p, "terr", 4) == 0) {
      dovral::EmitError(sink, dir, static_cast<tERROR>(va_arg(args, int)));
      p += 4;
      continue;
    }
    switch (conv) {
      case 'd': {
        const int64_t v = wide ? va_arg(args, int64_t) : va_arg(args, int32_t);
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        dovral::Emit(sink, dir, v < 0 ? "-" : "", dovral::Digits(digits, mag, 10, false), true);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = wide ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        const unsigned base = conv == 'u' ? 10 : 16;
        dovral::Emit(sink, dir, "", dovral::Digits(digits, v, base, conv == 'X'), true);
        break;
      }
      case 'p': {
        if (wide) goto literal;
        const auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        dovral::Emit(sink, dir, "", dovral::Digits(digits, v, 16, true, 2 * sizeof(void*)), true);
        break;
      }
      case 'c': {
        if (wide) goto literal;
        const char c = static_cast<char>(va_arg(args, int));
        dovral::Emit(sink, dir, "", std::string_view(&c, 1), false);
        break;
      }
      case 's': {
        if (wide) goto literal;
        const char* s = va_arg(args, const char*);
        dovral::Emit(sink, dir, "", s ? s : "(null)", false);
        break;
      }
      case '%':
        if (wide) goto literal;
        sink.Put('%');
        break;
      default:
      literal:
        // Not a directive of ours: copy it as written and consume nothing.
        sink.Put(std::string_view(start, static_cast<size_t>(p - start)));
        if (*p) sink.Put(*p);
        if (!*p) continue;
        break;
    }
    ++p;
  }
  return sink.Finish();
}

extern "C" DV_EXPORT const char* dv_error_name(tERROR e) {
  if (const char* name = dovral::KnownErrorName(e)) return name;
  thread_local char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(e));
  return text;
}
