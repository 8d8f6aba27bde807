// Save and Load with checksum and scramble against their limit (MD5 of the
// same bytes with write()+fsync, or read() of them with MD5 and a copy into
// a fresh shared mapping), and MD5 against OpenSSL's. Prints one JSON line
// per round and contender, as the other table programs do; bench/run
// turns them into the table.
#include <fcntl.h>
#include <openssl/md5.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

#include "tavo/module/entry.h"
#include "util/md5.h"

namespace {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

double MsSince(int64_t t0) { return static_cast<double>(NowNs() - t0) / 1e6; }

bool HasArg(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

void Row(const char* workload, size_t size, const char* contender, int round, double ms) {
  std::printf(
      "{\"suite\":\"persistence\",\"workload\":\"%s\",\"size\":%zu,\"contender\":\"%s\","
      "\"round\":%d,\"value\":%.3f,\"unit\":\"ms\"}\n",
      workload, size, contender, round, ms);
  std::fflush(stdout);
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// The OpenSSL digest stands in for "MD5 at the machine's speed".
void OpenSslMd5(const uint8_t* p, size_t n, uint8_t out[16]) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, p, n);
  MD5_Final(out, &c);
}

void TavoMd5(const uint8_t* p, size_t n, size_t piece, uint8_t out[16]) {
  uint8_t ctx[tavo::kMd5CallerContext];
  uint32_t size = 16;
  tavo::hash_api_md5.Init(nullptr, ctx, sizeof ctx, 16, 0);
  for (size_t at = 0; at < n; at += piece)
    tavo::hash_api_md5.Update(ctx, p + at, static_cast<int32_t>(std::min(piece, n - at)));
  tavo::hash_api_md5.Finalize(ctx, &size, out);
}

void OpenSslMd5Pieces(const uint8_t* p, size_t n, size_t piece, uint8_t out[16]) {
  MD5_CTX c;
  MD5_Init(&c);
  for (size_t at = 0; at < n; at += piece) MD5_Update(&c, p + at, std::min(piece, n - at));
  MD5_Final(out, &c);
}

// A database object of the module, linked in, with 16-byte payloads.
struct Tavo {
  explicit Tavo(uint32_t flags) {
    host = dv_host_create();
    dv_host_load_entry(host, PluginEntry, &PluginMetadata, sizeof PluginMetadata);
    Open(flags);
  }
  ~Tavo() {
    Close();
    dv_host_destroy(host);
  }
  void Open(uint32_t flags) {
    dv_object_create(host, IID_TAVO, &obj);
    const uint32_t maxSize = 512u << 20;
    dv_property_set(obj, PROP_MAX_SIZE, &maxSize, 4, nullptr);
    dv_property_set(obj, PROP_FLAGS, &flags, 4, nullptr);
    dv_object_init_done(obj);
  }
  void Close() {
    if (obj) dv_object_close(obj);
    obj = nullptr;
  }
  template <class Fn>
  Fn M(uint32_t n) {
    return reinterpret_cast<Fn>(dv_object_method(obj, n));
  }
  DvHost* host = nullptr;
  hOBJECT obj = nullptr;
};

// Exactly what no save can avoid: the digest of the file's bytes, then
// writing them to a new file and making them durable.
void LimitSave(const std::string& path, const std::vector<uint8_t>& bytes) {
  uint8_t digest[16];
  OpenSslMd5(bytes.data(), bytes.size(), digest);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open");
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die("write");
  if (fsync(fd) != 0) Die("fsync");
  close(fd);
}

// Exactly what no load can avoid: reading the file's bytes, their digest,
// and writing them into a fresh shared mapping, page faults and all.
void LimitLoad(const std::string& path, std::vector<uint8_t>& buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open");
  if (read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) Die("read");
  close(fd);
  uint8_t digest[16];
  OpenSslMd5(buffer.data(), buffer.size(), digest);
  int shm = memfd_create("limit-load", MFD_CLOEXEC);
  if (shm < 0 || ftruncate(shm, static_cast<off_t>(buffer.size())) != 0) Die("memfd");
  void* view = mmap(nullptr, buffer.size(), PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0);
  if (view == MAP_FAILED) Die("mmap");
  std::memcpy(view, buffer.data(), buffer.size());
  munmap(view, buffer.size());
  close(shm);
}

void SaveAndLoad(size_t records, int rounds, const std::string& dir) {
  const uint32_t flags = FLAG_CHECKSUM | FLAG_SCRAMBLE;
  Tavo saver(flags);
  // Room for the records without growth beyond what random IDs need.
  uint32_t requested = 4096;
  while (requested / 4096 * 64 < records) requested *= 2;
  if (saver.M<TavoInitNewFn>(TAVO_METHOD_INIT_NEW)(saver.obj, 1, 8, 16, requested) < 0)
    Die("InitNew");
  auto put = saver.M<TavoUpdateRecordFn>(TAVO_METHOD_UPDATE_RECORD);
  std::mt19937_64 rng(records);
  uint8_t payload[16] = {1, 2, 3};
  for (size_t i = 0; i < records; ++i) {
    uint64_t id = rng();
    std::memcpy(payload, &id, 8);
    put(saver.obj, &id, payload);
  }
  auto save = saver.M<TavoSaveFn>(TAVO_METHOD_SAVE);
  const std::string file = dir + "/db.tavo";
  const std::string limitFile = dir + "/limit.bin";
  if (save(saver.obj, file.c_str()) < 0) Die("Save");
  std::vector<uint8_t> bytes;
  {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) Die("stat");
    bytes.resize(static_cast<size_t>(st.st_size));
    if (read(fd, bytes.data(), bytes.size()) != st.st_size) Die("read");
    close(fd);
  }
  std::vector<uint8_t> buffer(bytes.size());
  Tavo loader(0);
  for (int r = 0; r < rounds; ++r) {
    // Contenders alternate their order from round to round.
    const bool tavoFirst = r % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == tavoFirst) {
        int64_t t0 = NowNs();
        if (save(saver.obj, file.c_str()) < 0) Die("Save");
        Row("save", records, "tavo", r, MsSince(t0));
        loader.Close();
        loader.Open(0);
        t0 = NowNs();
        if (loader.M<TavoLoadFn>(TAVO_METHOD_LOAD)(loader.obj, file.c_str()) < 0) Die("Load");
        Row("load", records, "tavo", r, MsSince(t0));
        loader.Close();
        loader.Open(0);
      } else {
        int64_t t0 = NowNs();
        LimitSave(limitFile, bytes);
        Row("save", records, "limit", r, MsSince(t0));
        t0 = NowNs();
        LimitLoad(limitFile, buffer);
        Row("load", records, "limit", r, MsSince(t0));
      }
    }
  }
  unlink(file.c_str());
  unlink(limitFile.c_str());
}

void Md5(size_t bytes, int rounds) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Whole buffer at once, and in the pieces a save feeds (a cluster's
  // saved records: 127 of 28 bytes).
  struct Way {
    const char* workload;
    size_t piece;
  };
  for (const Way& w : {Way{"md5", bytes}, Way{"md5_cluster_updates", 127 * 28}}) {
    for (int r = 0; r < rounds; ++r) {
      uint8_t a[16], b[16];
      for (int turn = 0; turn < 2; ++turn) {
        const bool tavo = (turn == 0) == (r % 2 == 0);
        const int64_t t0 = NowNs();
        if (tavo)
          TavoMd5(data.data(), bytes, w.piece, a);
        else if (w.piece == bytes)
          OpenSslMd5(data.data(), bytes, b);
        else
          OpenSslMd5Pieces(data.data(), bytes, w.piece, b);
        Row(w.workload, bytes, tavo ? "tavo" : "limit", r, MsSince(t0));
      }
      if (std::memcmp(a, b, 16) != 0) {
        std::fprintf(stderr, "MD5 digests differ\n");
        std::exit(2);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = HasArg(argc, argv, "--quick");
  const int rounds = quick ? 3 : 7;
  const char* base = std::getenv("BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/dev/shm") + "/tavo-bench-XXXXXX";
  if (!mkdtemp(dir.data())) Die("mkdtemp");
  Md5(size_t{64} << 20, quick ? 5 : 11);  // cheap rounds: more of them against the noise
  for (size_t n : {size_t{100000}, size_t{1000000}}) SaveAndLoad(n, rounds, dir);
  rmdir(dir.c_str());
  return 0;
}
