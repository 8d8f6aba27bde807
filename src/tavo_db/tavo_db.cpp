// The flat C API over the C++ client: handles, the open rule (live
// database, else the file, else a new one), size checks on every buffer,
// and the last failure's message per handle and per thread.
#include "tavo/tavo_db.h"

#include <tavo/client.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

// Each C call becomes calls on the tavo::Database inside the handle, and the tavo::Status that
// comes back becomes the integer result. Opening checks the arguments, takes a host from a
// process-wide map, configures the database and then loads or creates it; the caller gets a handle
// only when all of that succeeded. Failures pass through Fail, which sets the calling thread's
// message and, when there is a handle, the handle's as well. Only the host map has a lock here;
// error and lastEvicted are plain fields.
struct tavo_db {
  tavo::Database db;
  // Written only by Fail, so a later success leaves the old text in place.
  std::string error;
  uint32_t lastEvicted = 0;  // records the last put evicted
};

namespace {

// These bits go to SetFlags unchanged and mask Flags() in tavo_db_info_get, which works only while
// the assertion below holds.
constexpr uint32_t kSaveBits =
    TAVO_DB_CHECKSUM | TAVO_DB_SCRAMBLE | TAVO_DB_COMPACT_ON_SAVE | TAVO_DB_SAVE_ON_CLOSE;
// The two bits added here are handled by Open itself and are not passed to SetFlags. A new flag
// must be added here too, or tavo_db_open refuses it.
constexpr uint32_t kKnownBits = kSaveBits | TAVO_DB_CREATE | TAVO_DB_SHARED_READS;
constexpr uint32_t kDefaultInitialSize = 64 * 1024;

static_assert(TAVO_DB_CHECKSUM == FLAG_CHECKSUM && TAVO_DB_SCRAMBLE == FLAG_SCRAMBLE &&
                  TAVO_DB_COMPACT_ON_SAVE == FLAG_COMPACT_ON_SAVE &&
                  TAVO_DB_SAVE_ON_CLOSE == FLAG_SAVE_ON_CLOSE,
              "the save bits are the module's flags");
// Done returns the client's codes without translating them, so the two sets of numbers must stay
// equal.
static_assert(TAVO_DB_ERR_NOT_FOUND == errNOT_FOUND && TAVO_DB_UPDATED == warnRECORD_UPDATED &&
                  TAVO_DB_EVICTED == tavo::kWarnRecordsEvicted &&
                  TAVO_DB_ERR_NOT_INITIALIZED == errNOT_INITIALIZED &&
                  TAVO_DB_ERR_BAD_PARAMETER == errDV_BAD_PARAMETER &&
                  TAVO_DB_ERR_FAILURE == errFAILURE &&
                  TAVO_DB_ERR_EXISTS == errOBJECT_ALREADY_EXISTS &&
                  TAVO_DB_ERR_BAD_SIGNATURE == errBAD_SIGNATURE &&
                  TAVO_DB_ERR_VERSION == errVERSION_UNSUPPORTED &&
                  TAVO_DB_ERR_SIZE_LIMIT == errSIZE_LIMIT && TAVO_DB_ERR_TIMEOUT == errDV_TIMEOUT &&
                  TAVO_DB_ERR_MODULE == errDV_MODULE_BAD && TAVO_DB_ERR_NO_MEMORY == errNO_MEMORY,
              "the C API's results are the module's and the host's");

thread_local std::string t_lastError;

// One host per module file, for the life of the process: handles may be
// freed in any order, and the module stays loaded while any may still run.
std::mutex g_hostsMu;
// Made on first use and never deleted, so no static destructor runs on the map at process exit.
std::map<std::string, tavo::Host*>* g_hosts;

// The lock is held through the module load, so two threads opening the same module at once load it
// once. A failed load is not entered in the map, and the next open tries again.
tavo::Status HostFor(const std::string& module, tavo::Host** out) {
  std::lock_guard<std::mutex> g(g_hostsMu);
  if (!g_hosts) g_hosts = new std::map<std::string, tavo::Host*>;
  // The map's key is the file found, not the text given, so two spellings that resolve to one file
  // share a host.
  const std::string file = tavo::Host::FindModule(module);
  if (auto it = g_hosts->find(file); it != g_hosts->end()) {
    *out = it->second;
    return tavo::Status();
  }
  auto* host = new (std::nothrow) tavo::Host;
  if (!host || !*host) {
    delete host;
    return tavo::Status(TAVO_DB_ERR_NO_MEMORY, "cannot start the host");
  }
  if (tavo::Status s = host->LoadModule(file); !s) {
    // Taken before the delete below, because the message is asked of the host itself.
    std::string why = host->lastError();
    delete host;
    return tavo::Status(TAVO_DB_ERR_MODULE,
                        "cannot load the module " + file + ": " + (why.empty() ? s.name() : why));
  }
  (*g_hosts)[file] = host;
  *out = host;
  return tavo::Status();
}

// The thread's copy must be made first, since the move into the handle empties message. The code
// is returned so that callers can fail in one statement.
tavo_status Fail(tavo_db* db, tavo_status code, std::string message) {
  t_lastError = message;
  if (db) db->error = std::move(message);
  return code;
}

tavo_status Done(tavo_db* db, const tavo::Status& s) {
  return s.ok() ? s.code() : Fail(db, s.code(), s.message());
}

tavo_status NullHandle() {
  return Fail(nullptr, TAVO_DB_ERR_NOT_INITIALIZED, "no database handle (errNOT_INITIALIZED)");
}

// A data buffer: null with size 0 means "no data wanted"; otherwise the
// size must be the database's data size, checked by the client.
bool BufferShape(tavo_db* db, const void* data, size_t size, const char* what,
                 tavo_status* result) {
  // Passes when both are absent or both present. With null and 16 the sides are true and false,
  // giving "no buffer for 16 bytes"; a pointer with size 0 gives "a buffer of 0 bytes".
  if ((data == nullptr) == (size == 0)) return true;
  *result =
      Fail(db, TAVO_DB_ERR_BAD_PARAMETER,
           std::string(what) + ": " +
               (data ? "a buffer of 0 bytes" : "no buffer for " + std::to_string(size) + " bytes") +
               " (errDV_BAD_PARAMETER)");
  return false;
}

// On failure the half-built database is left to tavo_db_open, which closes and deletes it. The
// handle's message goes with it, so the caller reads the thread's copy.
tavo_status Open(const char* path, const tavo_db_options& o, tavo_db* db) {
  tavo::Host* host = nullptr;
  if (tavo::Status s = HostFor(o.module_path ? o.module_path : "", &host); !s) return Done(db, s);
  const std::string name = tavo::CanonicalPath(path);
  if (name.empty())
    return Fail(db, TAVO_DB_ERR_FAILURE,
                std::string("cannot open ") + path + ": " + std::strerror(errno ? errno : ENOENT) +
                    " (errFAILURE)");
  tavo::Database& d = db->db;
  tavo::Status s = d.Create(*host);
  // Each step runs only while the earlier ones succeeded, so the status reported is that of the
  // first failure. Zero limits are not set at all. The settings must stay between Create and
  // InitDone.
  if (s) s = d.SetFlags(o.flags & kSaveBits);
  if (s && o.max_size) s = d.SetMaxSize(o.max_size);
  if (s && o.max_age_days) s = d.SetMaxAgeDays(o.max_age_days);
  if (s && (o.flags & TAVO_DB_SHARED_READS)) s = d.SetSharedReads(true);
  if (s) s = d.SetFileName(name, tavo::PathMode::kAsGiven);
  if (s) s = d.InitDone();
  if (!s) return Done(db, s);

  // InitNew runs only when the file is absent and TAVO_DB_CREATE is set. A missing file without
  // that flag still goes to Load, whose status is then the answer.
  const bool exists = ::access(name.c_str(), F_OK) == 0;
  if (!exists && (o.flags & TAVO_DB_CREATE)) {
    if (o.data_size == 0)
      return Fail(db, TAVO_DB_ERR_BAD_PARAMETER,
                  "cannot create " + name + ": no data size given (errDV_BAD_PARAMETER)");
    s = d.InitNew({.dataSize = o.data_size,
                   .initialSize = o.initial_size ? o.initial_size : kDefaultInitialSize,
                   .databaseId = o.database_id});
  } else {
    s = d.Load(name, tavo::PathMode::kAsGiven);
  }
  if (!s) return Done(db, s);

  std::optional<uint32_t> size = d.DataSize();
  if (!size)
    return Fail(db, TAVO_DB_ERR_FAILURE, "cannot open " + name + ": no shape (errFAILURE)");
  // A data_size of 0 accepts whatever size the database has. Asking for 32 when it holds 64 is
  // refused, even though the load itself succeeded.
  if (o.data_size && *size != o.data_size)
    return Fail(db, TAVO_DB_ERR_EXISTS,
                "cannot open " + name + ": it holds records of " + std::to_string(*size) +
                    " data bytes, not " + std::to_string(o.data_size) +
                    " (errOBJECT_ALREADY_EXISTS)");
  return TAVO_DB_OK;
}

}  // namespace

extern "C" {

tavo_status tavo_db_open(const char* path, const tavo_db_options* options, tavo_db** out) {
  if (!out) return Fail(nullptr, TAVO_DB_ERR_BAD_PARAMETER, "open: no place for the handle");
  *out = nullptr;
  if (!path || !*path)
    return Fail(nullptr, TAVO_DB_ERR_BAD_PARAMETER, "open: no file name (errDV_BAD_PARAMETER)");
  tavo_db_options o{};
  if (options) {
    // A caller built with a shorter struct is accepted: only its bytes are copied, and the
    // remaining fields stay zero from the initialisation above. A longer one is refused because
    // the copy would run past o.
    if (options->struct_size == 0 || options->struct_size > sizeof o)
      return Fail(
          nullptr, TAVO_DB_ERR_BAD_PARAMETER,
          "open: options.struct_size must be sizeof(tavo_db_options) (errDV_BAD_PARAMETER)");
    std::memcpy(&o, options, options->struct_size);
  }
  if (o.flags & ~kKnownBits)
    return Fail(nullptr, TAVO_DB_ERR_BAD_PARAMETER,
                "open " + std::string(path) + ": unknown flags " +
                    std::to_string(o.flags & ~kKnownBits) + " (errDV_BAD_PARAMETER)");
  auto* db = new (std::nothrow) tavo_db;
  if (!db) return Fail(nullptr, TAVO_DB_ERR_NO_MEMORY, "open: out of memory");
  tavo_status r = Open(path, o, db);
  // Only negative results are failures; zero and positive ones hand out the handle.
  if (r < 0) {
    (void)db->db.Close();
    delete db;
    return r;
  }
  *out = db;
  return r;
}

// The handle stays allocated, so its message can still be read before tavo_db_free. Null counts as
// success here, unlike in the calls that use NullHandle.
tavo_status tavo_db_close(tavo_db* db) {
  if (!db) return TAVO_DB_OK;
  return Done(db, db->db.Close());
}

// The result of the close is dropped, though a failure's message stays with the thread. A caller
// that needs the result calls tavo_db_close itself.
void tavo_db_free(tavo_db* db) {
  if (!db) return;
  (void)tavo_db_close(db);
  delete db;
}

tavo_status tavo_db_get(tavo_db* db, uint64_t id, void* data, size_t size) {
  if (!db) return NullHandle();
  tavo_status r;
  if (!BufferShape(db, data, size, "get", &r)) return r;
  return Done(db, db->db.Get(id, {static_cast<uint8_t*>(data), size}));
}

tavo_status tavo_db_put(tavo_db* db, uint64_t id, const void* data, size_t size) {
  if (!db) return NullHandle();
  // Reset before the buffer check, so a refused put reports 0 evictions and not the count of the
  // put before it.
  db->lastEvicted = 0;
  tavo_status r;
  if (!BufferShape(db, data, size, "put", &r)) return r;
  tavo::Status s = db->db.Put(id, {static_cast<const uint8_t*>(data), size});
  db->lastEvicted = s.evicted();
  return Done(db, s);
}

tavo_status tavo_db_evictions(const tavo_db* db, uint32_t* last, uint64_t* total) {
  if (!db) return NullHandle();
  if (last) *last = db->lastEvicted;
  if (total) *total = db->db.Evictions();
  return TAVO_DB_OK;
}

tavo_status tavo_db_delete(tavo_db* db, uint64_t id) {
  if (!db) return NullHandle();
  return Done(db, db->db.Delete(id));
}

// Answers 1 or 0, or an error code. Absence is tested before Done, so a missing record leaves no
// failure message, and the empty buffer asks for no data.
tavo_status tavo_db_contains(tavo_db* db, uint64_t id) {
  if (!db) return NullHandle();
  tavo::Status s = db->db.Get(id, {});
  if (s.notFound()) return 0;
  return s.ok() ? 1 : Done(db, s);
}

tavo_status tavo_db_next(tavo_db* db, uint64_t from, uint64_t* id, void* data, size_t size) {
  if (!db) return NullHandle();
  if (!id)
    return Fail(db, TAVO_DB_ERR_BAD_PARAMETER, "next: no place for the ID (errDV_BAD_PARAMETER)");
  tavo_status r;
  if (!BufferShape(db, data, size, "next", &r)) return r;
  return Done(db, db->db.Next(from, id, {static_cast<uint8_t*>(data), size}));
}

// The caller's struct is written only after both Info and Count succeeded; on failure it is left
// untouched.
tavo_status tavo_db_info_get(tavo_db* db, tavo_db_info* info) {
  if (!db) return NullHandle();
  if (!info)
    return Fail(db, TAVO_DB_ERR_BAD_PARAMETER, "info: no place for it (errDV_BAD_PARAMETER)");
  tavo::DbInfo shape;
  tavo::Status s = db->db.Info(&shape);
  uint64_t records = 0;
  if (s) s = db->db.Count(&records);
  if (!s) return Done(db, s);
  info->database_id = shape.databaseId;
  info->id_size = shape.recordIdSize;
  info->data_size = shape.recordDataSize;
  // Rebuilt from the database's present state, so TAVO_DB_CREATE, which matters only while
  // opening, is never reported.
  info->flags = (db->db.Flags() & kSaveBits) | (db->db.SharedReads() ? TAVO_DB_SHARED_READS : 0);
  info->records = records;
  return TAVO_DB_OK;
}

tavo_status tavo_db_save(tavo_db* db, const char* path) {
  if (!db) return NullHandle();
  if (path) return Done(db, db->db.Save(path));
  if (!db->db) return Done(db, db->db.Save(""));
  // With no path given, the database goes back to its own file name, which Open had already made
  // canonical, hence kAsGiven.
  return Done(db, db->db.Save(db->db.FileName(), tavo::PathMode::kAsGiven));
}

tavo_status tavo_db_clear(tavo_db* db) {
  if (!db) return NullHandle();
  return Done(db, db->db.Clear());
}

// The pointer is into the stored string, so a later failure that rewrites the string ends its use;
// copy the text to keep it. A null handle selects the calling thread's message, the only place a
// failed open can be read.
const char* tavo_db_last_error(const tavo_db* db) {
  return db ? db->error.c_str() : t_lastError.c_str();
}

const char* tavo_db_status_name(tavo_status status) { return tavo::Status(status).name(); }

}  // extern "C"
