// recover: a new file with every record that can still be read from a
// damaged one, in its place and order, and a report of what was dropped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "text.h"

namespace tavotool {

namespace {

constexpr uint32_t kKeptFlags = FLAG_CHECKSUM | FLAG_SCRAMBLE;
constexpr uint64_t kMiB = 0x100000;

uint32_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint32_t>(page) : 4096;
}

// What a load says of the file at 'path' (the digest too), read under a
// private name; empty when it loads.
std::string LoadVerdict(Session& s, const std::string& path, const std::string& subject) {
  TempCopy copy(path, subject);
  tavo::Database db;
  tavo::Status st = db.Create(s.Host());
  uint64_t size = 0;
  std::string why;
  if (const int fd = OpenRegular(path, &why, &size); fd >= 0) ::close(fd);
  if (st) st = db.SetMaxSize(static_cast<uint32_t>(s.LimitFor(path, ReadHeader(path), size).bytes));
  if (st) st = db.InitDone();
  if (!st) DbFail(subject, Session::Reason("cannot create a database object", db.get()), st.code());
  st = db.Load(copy.path(), tavo::PathMode::kAsGiven);
  return st ? "" : Session::Reason("a load fails", db.get());
}

std::string Records(uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

int CmdRecover(Session& s, const Args& a) {
  if (a.out.empty()) UsageFail("OUT is required: the new file for the records recovered");
  const std::string path = s.Canonical(a.file);
  const std::string outPath = s.Canonical(a.out);
  struct stat in, out;
  if (outPath == path || (::stat(path.c_str(), &in) == 0 && ::stat(outPath.c_str(), &out) == 0 &&
                          in.st_dev == out.st_dev && in.st_ino == out.st_ino))
    UsageFail("OUT '" + a.out + "' is DAMAGED itself: recover writes a new file");
  if (::lstat(outPath.c_str(), &out) == 0 && !a.force)
    DbFail(a.out, "file exists; --force replaces it", errOBJECT_ALREADY_EXISTS);
  if (s.Holders(outPath) > 0)
    DbFail(a.out, "a live database exists for this file", errOBJECT_ALREADY_EXISTS);

  const std::string verdict = LoadVerdict(s, path, a.file);
  // The records that can be read, unscrambled, without a digest...
  TempFile plain(a.file, "recover");
  ScanError err;
  std::optional<Salvage> salvage = SalvageFile(path, plain.fd(), PageSize(), &err);
  if (!salvage) DbFail(a.file, "cannot recover: " + err.what, err.code);
  plain.Close(a.file);

  // ... loaded by the module, which checks them as any load does, and
  // saved to OUT with the flags of the damaged file: a digest of what was
  // kept, and the body scrambled when it was.
  const Header& w = salvage->written;
  const uint64_t area = uint64_t{w.dwClusters} * w.dwClusterSize;
  const tavo::StoredMaxSize stored = tavo::ReadStoredMaxSize(path.c_str());
  const uint64_t limit =
      std::max({area, kMiB, stored.stored() ? uint64_t{stored.bytes} : uint64_t{0}});
  tavo::Database db;
  tavo::Status st = db.Create(s.Host());
  if (st) st = db.SetFlags(salvage->header.dwFlags & kKeptFlags);
  if (st) st = db.SetMaxSize(static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX)));
  if (st) st = db.InitDone();
  if (st) st = db.Load(plain.path(), tavo::PathMode::kAsGiven);
  if (!st)
    DbFail(a.file, Session::Reason("cannot load the records recovered", db.get()), st.code());
  st = db.Save(outPath, tavo::PathMode::kAsGiven);
  if (!st) DbFail(a.out, Session::Reason("cannot save", db.get()), st.code());
  (void)db.Close();
  s.KeepLimit(a.out, outPath, std::min<uint64_t>(limit, UINT32_MAX));

  const Salvage& r = *salvage;
  const bool structural = !r.notes.empty();
  if (verdict.empty() && !structural) {
    std::printf("%s passes every check a load makes; its %s are copied to %s\n", a.file.c_str(),
                Records(r.kept).c_str(), a.out.c_str());
    return kExitOk;
  }
  std::printf("recovered %s from %s into %s", Records(r.kept).c_str(), a.file.c_str(),
              a.out.c_str());
  if (r.dropped) std::printf("; dropped %s", Records(r.dropped).c_str());
  std::printf("\n");
  if (!verdict.empty()) std::printf("  %s\n", verdict.c_str());
  for (const std::string& note : r.notes) std::printf("  %s\n", note.c_str());
  if (!structural)
    std::printf(
        "  every record was read in its place and order, so the damage lies inside "
        "their bytes, which no check can single out: the records kept may hold it\n");
  if (r.trailing)
    std::printf("  %llu bytes after the last cluster ignored\n",
                static_cast<unsigned long long>(r.trailing));
  return kExitOk;
}

}  // namespace tavotool
