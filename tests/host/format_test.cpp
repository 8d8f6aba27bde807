// The tracer's formatter and the result names.
#include <dovral/dovral.h>
#include <gtest/gtest.h>
#include <tavo/tavo.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace {

std::string F(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[256];
  const size_t n = dv_format(buf, sizeof buf, fmt, ap);
  va_end(ap);
  EXPECT_LT(n, sizeof buf);
  return std::string(buf);
}

size_t Len(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t n = dv_format(out, cap, fmt, ap);
  va_end(ap);
  return n;
}

struct Case {
  const char* what;
  std::string got;
  const char* want;
};

TEST(Format, Directives) {
  const Case cases[] = {
      {"plain", F("tavo\tGetRecord: database not initialized"),
       "tavo\tGetRecord: database not initialized"},
      {"%d", F("%d", -5), "-5"},
      {"%d min", F("%d", INT32_MIN), "-2147483648"},
      {"%u", F("%u", 4000000000u), "4000000000"},
      {"%x", F("%x", 0xABCDEFu), "abcdef"},
      {"%X", F("%X", 0xABCDEFu), "ABCDEF"},
      {"%08X", F("%08X", 0x1Fu), "0000001F"},
      {"%08x", F("%08x", 0x1Fu), "0000001f"},
      {"%08X full", F("%08X", 0x80000040u), "80000040"},
      {"%5d", F("%5d", 42), "   42"},
      {"%-5d", F("%-5d|", 42), "42   |"},
      {"%05d negative", F("%05d", -42), "-0042"},
      {"%-05d", F("%-05d|", -42), "-42  |"},
      {"%2d narrower", F("%2d", 12345), "12345"},
      {"%s", F("%s", "abc"), "abc"},
      {"%6s", F("%6s", "ab"), "    ab"},
      {"%-6s", F("%-6s|", "ab"), "ab    |"},
      {"%s null", F("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"%c", F("%c", 'Z'), "Z"},
      {"%3c", F("%3c", 'Z'), "  Z"},
      {"%p", F("%p", reinterpret_cast<void*>(0x1234abcdULL)), "000000001234ABCD"},
      {"%p null", F("%p", nullptr), "0000000000000000"},
      {"%016I64X", F("tavo\tRecord %016I64X discarded", static_cast<uint64_t>(0x12345678ABCDEFULL)),
       "tavo\tRecord 0012345678ABCDEF discarded"},
      {"%I64d", F("%I64d", static_cast<int64_t>(-1234567890123LL)), "-1234567890123"},
      {"%I64u", F("%I64u", UINT64_MAX), "18446744073709551615"},
      {"%I64x", F("%I64x", static_cast<uint64_t>(0xDEADBEEFCAFEULL)), "deadbeefcafe"},
      {"%terr known", F("%terr", errNOT_FOUND), "errNOT_FOUND (0x8000004C)"},
      {"%terr warning", F("%terr", warnRECORD_UPDATED), "warnRECORD_UPDATED (0x1E296001)"},
      {"%terr zero", F("%terr", 0), "errOK (0x00000000)"},
      {"%terr unknown", F("%terr", DV_ERR(0x80001234)), "0x80001234"},
      {"%terr then more", F("failed with %terr, n=%d", errFAILURE, 3),
       "failed with errFAILURE (0x80000040), n=3"},
      {"mixed widths", F("[%s:%04u:%-3X]", "id", 7u, 0xAu), "[id:0007:A  ]"},
      {"%%", F("100%%"), "100%"},
      {"trailing %", F("50%"), "50%"},
      {"unknown directive consumes nothing", F("%q %d", 7), "%q 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Format, TruncatesButReportsFullLength) {
  char buf[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(Len(buf, sizeof buf, "abc%dgh", 12345), 10u);
  EXPECT_STREQ(buf, "abc1");
  EXPECT_EQ(Len(nullptr, 0, "%terr", errNOT_FOUND), 25u);
  char one[1] = {'x'};
  EXPECT_EQ(Len(one, 1, "abc"), 3u);
  EXPECT_EQ(one[0], '\0');
}

TEST(Format, ErrorNames) {
  const std::pair<tERROR, const char*> named[] = {
      {0, "errOK"},
      {errFAILURE, "errFAILURE"},
      {errNO_MEMORY, "errNO_MEMORY"},
      {errVERSION_UNSUPPORTED, "errVERSION_UNSUPPORTED"},
      {errBUFFER_SMALL, "errBUFFER_SMALL"},
      {errBAD_SIGNATURE, "errBAD_SIGNATURE"},
      {errNOTHING_FOUND, "errNOTHING_FOUND"},
      {errNOT_FOUND, "errNOT_FOUND"},
      {errSIZE_LIMIT, "errSIZE_LIMIT"},
      {errNOT_INITIALIZED, "errNOT_INITIALIZED"},
      {errINIT_FAILED, "errINIT_FAILED"},
      {errOBJECT_ALREADY_EXISTS, "errOBJECT_ALREADY_EXISTS"},
      {warnRECORD_UPDATED, "warnRECORD_UPDATED"},
      {errDV_TIMEOUT, "errDV_TIMEOUT"},
      {errDV_BAD_PARAMETER, "errDV_BAD_PARAMETER"},
      {errDV_INTERFACE_UNKNOWN, "errDV_INTERFACE_UNKNOWN"},
      {errDV_MODULE_BAD, "errDV_MODULE_BAD"},
      {errDV_PROPERTY_UNKNOWN, "errDV_PROPERTY_UNKNOWN"},
      {errDV_IMPORT_UNKNOWN, "errDV_IMPORT_UNKNOWN"},
      {errDV_ALREADY_EXISTS, "errOBJECT_ALREADY_EXISTS"},
      {errDV_NOT_FOUND, "errNOT_FOUND"},
  };
  for (const auto& [e, name] : named) EXPECT_STREQ(dv_error_name(e), name);
  EXPECT_STREQ(dv_error_name(DV_ERR(0x80001234)), "0x80001234");
  EXPECT_STREQ(dv_error_name(17), "0x00000011");
}

}  // namespace
