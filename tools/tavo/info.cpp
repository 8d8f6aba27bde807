// The info command's report: the file's shape in plain words, capacity and
// fill, record ages, and the live database's records and holders.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "commands.h"
#include "sync_cmd.h"
#include "text.h"

namespace tavotool {

namespace {

// Filled by ShowInfo and only read by Print. With no live database, records stays unset and agent
// empty, which Print writes as null in JSON and leaves out of the text; limit is set in either
// case.
struct Live {
  bool live = false;
  uint32_t otherHolders = 0;
  std::optional<uint64_t> records;  // counted in the live region
  std::string agent;                // the fleet agent, "" when none
  std::string limit;                // the size limit, and where it came from
  bool sharedReads = false;         // the live database reads without the lock
};

// The fill of the clusters in six bands, as counts of clusters.
struct Band {
  // Not owned: each label points at a string literal, so it outlives the vector of bands.
  const char* label;
  uint64_t count = 0;
};

// Takes one step per cluster image, so the counts of the bands add up to the number of images
// read. All six bands come back in label order, empty ones too; the indexes chosen below depend on
// that order.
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
      // Only 0 < n < cap gets here, so cap is never zero in the division. With cap 300, 75 records
      // give 25 and land in 1-25%, 76 give 26 and move to the next band. 299 records round up to
      // 100 but still land in 76-99%, as the last case has no upper test.
      const uint64_t pct = (uint64_t{n} * 100 + cap - 1) / cap;  // rounded up: 1 record is not 0%
      b = pct <= 25 ? 1 : pct <= 50 ? 2 : pct <= 75 ? 3 : 4;
    }
    bands[b].count++;
  }
  return bands;
}

// Records by days since their last read or write, in bands.
std::vector<Band> Ages(const FileScan& scan, uint32_t today) {
  // Limits must ascend, since the first one that holds the age wins, and the last must stay
  // INT64_MAX, which is what ends the search below.
  static constexpr struct {
    const char* label;
    int64_t upTo;  // days, inclusive
  } kBands[] = {{"today", 0},          {"1 day", 1},        {"2-7 days", 7},
                {"8-30 days", 30},     {"31-90 days", 90},  {"91-180 days", 180},
                {"181-365 days", 365}, {"older", INT64_MAX}};
  std::vector<Band> bands;
  for (const auto& b : kBands) bands.push_back({b.label});
  bands.push_back({"future"});  // a clock that was ahead when they were stamped
  for (const auto& [day, count] : scan.days) {
    // Signed 64-bit, so that a day ahead of today gives a negative age instead of wrapping: today
    // 20000 and day 20001 give -1, which goes to the future band.
    const int64_t age = int64_t{today} - day;
    // Index into bands, whose first eight entries match kBands. Age 7 stops at "2-7 days", age 8
    // goes on to "8-30 days". The future band has no entry in kBands, so it is reached through the
    // size of bands and never by the loop.
    size_t i = 0;
    if (age < 0)
      i = bands.size() - 1;
    else
      while (age > kBands[i].upTo) ++i;
    bands[i].count += count;
  }
  return bands;
}

// Draws each band relative to the largest one, so bars compare within one call and not between two
// calls.
void Bars(std::FILE* out, const std::vector<Band>& bands, int labelWidth, bool skipEmpty) {
  // Starts at 1, so that the division below has a divisor when every band is empty.
  uint64_t most = 1;
  for (const Band& b : bands) most = std::max(most, b.count);
  constexpr int kWidth = 40;
  for (const Band& b : bands) {
    if (skipEmpty && b.count == 0) continue;
    // Rounded up, so a band with anything in it shows at least one mark: with a largest band of
    // 1000, a count of 1 gives 1039 / 1000 = 1, 1000 gives the full 40, and 0 gives none.
    const int bar = static_cast<int>((b.count * kWidth + most - 1) / most);
    std::fprintf(out, "  %-*s %8llu%s%s\n", labelWidth, b.label,
                 static_cast<unsigned long long>(b.count), bar ? " " : "",
                 std::string(static_cast<size_t>(bar), '#').c_str());
  }
}

// Whole days since the Unix epoch in UTC, not local time. Ages subtracts the file's last-access
// days from it, so both must number days alike.
uint32_t Today() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<days>(system_clock::now().time_since_epoch()).count());
}

// JSON and text share the values worked out first; the JSON branch then returns, so a fact added
// to the rows below has to be added to it separately.
void Print(std::FILE* out, const std::string& path, const FileScan& scan, const Live& live,
           bool json) {
  const Header& h = scan.header;
  const std::string digest = Hex(std::span<const uint8_t>(h.CheckSum, 16));
  // Decided by the bytes, not by a flag: a field of zeros counts as no digest. JSON then has a
  // null digest, while CheckSum still shows the 32 zeros.
  const bool hasDigest = digest != std::string(32, '0');
  // Widened before the multiplication, as the product of two 32-bit fields can need 64 bits.
  const uint64_t capacity = uint64_t{h.RecordsPerCluster} * h.dwClusters;
  const double fill = capacity ? 100.0 * static_cast<double>(scan.records) / capacity : 0.0;
  char fillText[32];
  std::snprintf(fillText, sizeof fillText, "%.1f%%", fill);
  const std::vector<Band> fillBands = Fill(scan);
  const std::vector<Band> ages = Ages(scan, Today());

  if (json) {
    // The header's own names first, as a header dump has them; then the
    // plain ones.
    Json j;
    // Taken from the format's constant, not from the header read.
    j["dwSignature"] = TAVO_FILE_SIGNATURE;
    j["dwVersion"] = h.dwVersion;
    j["CheckSum"] = digest;
    j["path"] = path;
    j["file_size"] = scan.fileSize;
    j["data_size"] = h.dwRecordDataSize;
    j["database_id"] = h.dwDatabaseId;
    j["clusters"] = h.dwClusters;
    j["records_per_cluster"] = h.RecordsPerCluster;
    j["capacity"] = capacity;
    j["fill_percent"] = std::round(fill * 10) / 10;
    j["flags"] = FlagNames(h.dwFlags);
    j["size_limit"] = live.limit;
    j["digest"] = hasDigest ? Json(digest) : Json(nullptr);
    j["trailing_bytes"] = scan.trailing;
    j["live_records"] = live.records ? Json(*live.records) : Json(nullptr);
    j["other_holders"] = live.otherHolders;
    j["shared_reads"] = live.live ? Json(live.sharedReads) : Json(nullptr);
    j["agent"] = live.agent.empty() ? Json(nullptr) : Json(live.agent);
    // Empty age bands are left out, while cluster_fill below lists all six, so a reader of the
    // JSON has to take a missing age as zero.
    Json a = Json::object();
    for (const Band& b : ages)
      if (b.count) a[b.label] = b.count;
    j["ages"] = a;
    Json f = Json::object();
    for (const Band& b : fillBands) f[b.label] = b.count;
    j["cluster_fill"] = f;
    const std::pair<const char*, uint32_t> fields[] = {
        {"dwIndexBits", h.dwIndexBits},       {"dwIndexMask", h.dwIndexMask},
        {"dwClusters", h.dwClusters},         {"dwHeaderSize", h.dwHeaderSize},
        {"dwDatabaseSize", h.dwDatabaseSize}, {"dwClusterSize", h.dwClusterSize},
        {"dwCountSize", h.dwCountSize},       {"dwDatabaseId", h.dwDatabaseId},
        {"dwRecordIDSize", h.dwRecordIDSize}, {"dwRecordDataSize", h.dwRecordDataSize},
        {"dwRecordSize", h.dwRecordSize},     {"RecordsPerCluster", h.RecordsPerCluster},
        {"dwClients", h.dwClients},           {"dwFlags", h.dwFlags}};
    for (const auto& [name, value] : fields) j[name] = value;
    j["records"] = scan.records;
    j["live"] = live.live;
    std::fprintf(out, "%s\n", JsonLine(j).c_str());
    return;
  }

  // An empty name still fills its 18 columns, which lines up the second and third fullest clusters
  // under the first.
  auto row = [out](const char* name, const std::string& value) {
    std::fprintf(out, "%-18s %s\n", name, value.c_str());
  };
  row("file", path);
  row("file size", std::to_string(scan.fileSize) + " bytes" +
                       (scan.fileSize >= 1024 ? " (" + SizeText(scan.fileSize) + ")" : ""));
  row("records", std::to_string(scan.records));
  row("capacity", std::to_string(capacity) + " records (" + std::to_string(h.dwClusters) +
                      (h.dwClusters == 1 ? " cluster of " : " clusters of ") +
                      std::to_string(h.RecordsPerCluster) + ")");
  row("fill", fillText);
  row("data size", std::to_string(h.dwRecordDataSize) + " bytes per record (" +
                       std::to_string(h.dwRecordSize) + " with its ID, day and count)");
  row("database id", std::to_string(h.dwDatabaseId));
  row("region size", std::to_string(h.dwDatabaseSize) + " bytes (" + SizeText(h.dwDatabaseSize) +
                         ": a " + SizeText(h.dwHeaderSize) + " header and clusters of " +
                         SizeText(h.dwClusterSize) + ")");
  row("size limit", live.limit);
  row("flags", FlagNames(h.dwFlags));
  row("digest", hasDigest ? digest : "none");
  row("format version",
      std::to_string(h.dwVersion >> 16) + "." + std::to_string(h.dwVersion & 0xFFFF));
  if (scan.trailing)
    row("trailing bytes",
        std::to_string(scan.trailing) + " after the last cluster (not part of the database)");
  row("live", live.live ? "yes" : "no");
  if (live.live) {
    if (live.records) row("live records", std::to_string(*live.records));
    row("other holders", std::to_string(live.otherHolders));
    row("shared reads", live.sharedReads ? "yes" : "no");
    if (!live.agent.empty()) row("fleet agent", live.agent);
  }
  // The fullest clusters, and how much fuller than the average they are:
  // IDs that share their top bits crowd one cluster while others stay empty.
  std::vector<uint32_t> order;
  // Holds cluster indexes, not counts, so that the ID ranges can be looked up after sorting. Empty
  // clusters are skipped, as they have no IDs to show.
  for (uint32_t i = 0; i < scan.counts.size(); ++i)
    if (scan.counts[i]) order.push_back(i);
  const size_t shown = std::min<size_t>(3, order.size());
  // Puts just the first few in order. Equal counts go by the lower index, so the same file gives
  // the same lines on each run.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                    [&](uint32_t a, uint32_t b) {
                      return scan.counts[a] != scan.counts[b] ? scan.counts[a] > scan.counts[b]
                                                              : a < b;
                    });
  // Empty clusters count in the average: 300 records in 100 clusters average 3, so a cluster
  // holding 60 shows as 20.0x.
  const double average = h.dwClusters ? static_cast<double>(scan.records) / h.dwClusters : 0;
  for (size_t k = 0; k < shown; ++k) {
    const uint32_t i = order[k];
    char times[32] = "";
    if (average > 0)
      std::snprintf(times, sizeof times, ", %.1fx the average", scan.counts[i] / average);
    const uint64_t lo = scan.lowIds[i], hi = scan.highIds[i];
    // The leading zeros of the XOR are the top bits both ends share, and so does every ID between
    // them. 0x1200000000000000 and 0x12FF000000000000 differ first at the ninth bit, which gives
    // 8; a single record gives 64.
    const int shared = lo == hi ? 64 : std::countl_zero(lo ^ hi);
    row(k == 0 ? "fullest clusters" : "",
        std::to_string(i) + ": " + std::to_string(scan.counts[i]) + " of " +
            std::to_string(h.RecordsPerCluster) + times + " (IDs " + IdText(lo) + "…" + IdText(hi) +
            ", top " + std::to_string(shared) + " bits alike)");
  }
  std::fprintf(out, "fill of %u cluster%s (%u records each):\n", h.dwClusters,
               h.dwClusters == 1 ? "" : "s", h.RecordsPerCluster);
  Bars(out, fillBands, 7, false);
  if (scan.records) {
    std::fprintf(out, "days since the last read or write, of the saved records:\n");
    Bars(out, ages, 12, true);
  }
}

}  // namespace

// A non-null holding is a database the caller already has open; it is used as it is, and no second
// attachment is made.
void ShowInfo(Session& s, const std::string& file, OpenDatabase* holding, bool json) {
  const std::string path = s.Canonical(file);
  ScanError err;
  std::optional<FileScan> scan = ScanFile(path, &err);
  // Only a file that does not exist, with a live database behind it, takes this path. A file that
  // exists but cannot be scanned is reported with the scan's own error further down.
  if (!scan && ::access(path.c_str(), F_OK) != 0 && (holding || s.Holders(path) > 0)) {
    // A live database never saved: what the region says.
    std::optional<OpenDatabase> joined;
    // Declared outside the if, so that an attachment made here lasts until the records and the
    // shape have been read.
    OpenDatabase* open = holding;
    if (!open) open = &joined.emplace(s.Open(file));
    const uint64_t records = CountRecords(s, *open);
    // The 1 takes off the tool's own attachment, which exists by now in either case.
    const uint32_t others = s.Holders(path, 1);
    // With no file there is no header to read, so data size and ID come from the open database.
    tavo::DbInfo info;
    if (tavo::Status st = open->db.Info(&info); !st)
      DbFail(file, Session::Reason("cannot read the database shape", open->db.get()), st.code());
    if (json) {
      Json j;
      j["path"] = path;
      j["file"] = nullptr;
      j["live"] = true;
      j["live_records"] = records;
      j["other_holders"] = others;
      j["data_size"] = info.recordDataSize;
      j["database_id"] = info.databaseId;
      std::printf("%s\n", JsonLine(j).c_str());
    } else {
      std::printf(
          "%-18s %s\n%-18s %s\n%-18s %llu\n%-18s %u\n%-18s %u bytes per record\n"
          "%-18s %u\n",
          "file", (path + " (none yet: the live database was never saved)").c_str(), "live", "yes",
          "live records", static_cast<unsigned long long>(records), "other holders", others,
          "data size", info.recordDataSize, "database id", info.databaseId);
    }
    return;
  }
  if (!scan) DbFail(file, err.what, err.code);
  Live live;
  live.limit = s.LimitFor(path, scan->header, scan->fileSize).Describe();
  // Asked of the module before any attach of ours, which it would count.
  live.otherHolders = s.Holders(path, holding ? 1 : 0);
  live.live = holding || live.otherHolders > 0;
  if (holding) {
    live.records = CountRecords(s, *holding);
    live.agent = AgentText(holding->db.get());
    live.sharedReads = holding->db.SharedReads();
  } else if (live.live) {
    // Lasts only for this block, and comes after the holders were counted, so it does not show up
    // among them.
    OpenDatabase open = s.Open(file);
    live.records = CountRecords(s, open);
    live.agent = AgentText(open.db.get());
    live.sharedReads = open.db.SharedReads();
  }
  Print(stdout, path, *scan, live, json);
}

}  // namespace tavotool
