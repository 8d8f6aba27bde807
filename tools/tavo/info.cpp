// The info command's report: header fields, record count, cluster fill.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.h"
#include "text.h"

namespace tavotool {

namespace {

struct Field {
  const char* name;
  uint32_t value;
  bool hex;  // shown as 0x%08X in the text report
};

std::vector<Field> NumericFields(const tavo::DatabaseHeader& h) {
  return {{"dwVersion", h.dwVersion, true},
          {"dwIndexBits", h.dwIndexBits, false},
          {"dwIndexMask", h.dwIndexMask, true},
          {"dwClusters", h.dwClusters, false},
          {"dwHeaderSize", h.dwHeaderSize, false},
          {"dwDatabaseSize", h.dwDatabaseSize, false},
          {"dwClusterSize", h.dwClusterSize, false},
          {"dwCountSize", h.dwCountSize, false},
          {"dwDatabaseId", h.dwDatabaseId, false},
          {"dwRecordIDSize", h.dwRecordIDSize, false},
          {"dwRecordDataSize", h.dwRecordDataSize, false},
          {"dwRecordSize", h.dwRecordSize, false},
          {"RecordsPerCluster", h.RecordsPerCluster, false},
          {"dwClients", h.dwClients, false},
          {"dwFlags", h.dwFlags, true}};
}

// The fill of the clusters in six bands, as counts of clusters.
struct Band {
  const char* label;
  uint64_t clusters = 0;
};

std::vector<Band> Fill(const FileScan& scan) {
  std::vector<Band> bands = {{"empty"}, {"1-25%"}, {"26-50%"}, {"51-75%"}, {"76-99%"}, {"full"}};
  const uint64_t cap = scan.header.RecordsPerCluster;
  for (uint32_t n : scan.counts) {
    size_t b;
    if (n == 0)
      b = 0;
    else if (n >= cap)
      b = 5;
    else {
      const uint64_t pct = (uint64_t{n} * 100 + cap - 1) / cap;  // rounded up: 1 record is not 0%
      b = pct <= 25 ? 1 : pct <= 50 ? 2 : pct <= 75 ? 3 : 4;
    }
    bands[b].clusters++;
  }
  return bands;
}

}  // namespace

void PrintInfo(std::FILE* out, const std::string& path, const FileScan& scan, bool live,
               bool json) {
  const tavo::DatabaseHeader& h = scan.header;
  const std::string checksum = Hex(std::span<const uint8_t>(h.CheckSum, 16));
  if (json) {
    std::fprintf(out, "{\"dwSignature\": \"TAVO\", \"dwVersion\": %u, \"CheckSum\": \"%s\"",
                 h.dwVersion, checksum.c_str());
    for (const Field& f : NumericFields(h)) {
      if (std::string_view(f.name) == "dwVersion") continue;
      std::fprintf(out, ", \"%s\": %u", f.name, f.value);
    }
    std::fprintf(out, ", \"records\": %llu, \"live\": %s}\n",
                 static_cast<unsigned long long>(scan.records), live ? "true" : "false");
    return;
  }
  std::fprintf(out, "%-18s %s\n", "file", path.c_str());
  std::fprintf(out, "%-18s %s\n", "dwSignature", "TAVO");
  bool first = true;
  for (const Field& f : NumericFields(h)) {
    if (f.hex)
      std::fprintf(out, "%-18s 0x%08X", f.name, f.value);
    else
      std::fprintf(out, "%-18s %u", f.name, f.value);
    if (std::string_view(f.name) == "dwFlags")
      std::fprintf(out, " (%s)", FlagNames(f.value).c_str());
    std::fputc('\n', out);
    if (first) std::fprintf(out, "%-18s %s\n", "CheckSum", checksum.c_str());
    first = false;
  }
  std::fprintf(out, "%-18s %llu\n", "records", static_cast<unsigned long long>(scan.records));
  std::fprintf(out, "%-18s %s\n", "live", live ? "yes" : "no");
  std::fprintf(out, "fill of %zu cluster%s (%u records each):\n", scan.counts.size(),
               scan.counts.size() == 1 ? "" : "s", h.RecordsPerCluster);
  const std::vector<Band> bands = Fill(scan);
  uint64_t most = 1;
  for (const Band& b : bands) most = std::max(most, b.clusters);
  constexpr int kWidth = 40;
  for (const Band& b : bands) {
    const int bar = static_cast<int>((b.clusters * kWidth + most - 1) / most);
    std::fprintf(out, "  %-7s %8llu%s%s\n", b.label, static_cast<unsigned long long>(b.clusters),
                 bar ? " " : "", std::string(static_cast<size_t>(bar), '#').c_str());
  }
}

}  // namespace tavotool
