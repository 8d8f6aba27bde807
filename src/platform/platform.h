// The module's only door to the operating system: one table of services
// with a POSIX implementation behind it. Tests replace single entries to
// make calls fail (the failing entry sets the last error it reports).
#pragma once

#include <cstdint>

namespace tavo::platform {

// Who may open a mapping this object creates: an owner and a mode.
struct Security {
  uint32_t uid;
  uint32_t mode;  // permission bits, 0600 for owner-only
};

struct Mapping;  // a shared memory object (named, unnamed or a file's)
struct File;     // an open file

// Per-thread last error: the errno value of the last failing call.
uint32_t LastError();
void SetLastError(uint32_t err);

constexpr uint32_t kMaxPath = 260;  // temporary directory and joined names

enum class OpenMode { kRead, kReadWriteExisting };

struct Os {
  // Named (name non-empty) or unnamed shared mapping sized to 'capacity'
  // bytes at once, access given by 'sec' (null: owner-only default). When a
  // live region of that name exists, returns it with *existed = true (its
  // capacity is its creator's). A stale name (no live holder) is removed
  // and created anew, zero-filled. Null on failure.
  Mapping* (*CreateMapping)(const char* name, uint32_t capacity, const Security* sec,
                            bool* existed);
  // Opens a live named mapping; null when absent, stale, not owned by the
  // user or not mode 0600.
  Mapping* (*OpenMapping)(const char* name);
  // The file branch: a mapping whose backing is the open file itself.
  Mapping* (*CreateFileMapping)(File* file, const char* name, uint32_t size, const Security* sec,
                                bool* existed);
  // Maps the first 'size' bytes read-write; null on failure.
  void* (*MapView)(Mapping* m, uint32_t size);
  bool (*UnmapView)(void* view, uint32_t size);
  // Reserves the backing pages of [0, size) for real, so a full shared
  // memory is an error here and never a SIGBUS later.
  bool (*Commit)(Mapping* m, void* view, uint32_t size);
  bool (*FlushView)(void* view, uint32_t size);
  // Number of live attached holders of the mapping's region (all
  // processes, this one included); 0 on failure.
  uint32_t (*LiveHolders)(Mapping* m);
  // Maps read-write and reserves the last 'size' bytes of the mapping's
  // object, its control tail, which no view of the region reaches from
  // then on (views are limited to the bytes before it). The address stays
  // valid until CloseMapping; null on failure. Calling it again returns
  // the same address.
  void* (*MapControl)(Mapping* m, uint32_t size);
  void (*CloseMapping)(Mapping* m);

  // Files. OpenFile never follows a final symlink when 'privateOnly' and
  // then accepts only a regular file owned by the user with mode 0600.
  File* (*OpenFile)(const char* path, OpenMode mode, bool privateOnly);
  bool (*ReadFile)(File* f, void* buf, uint32_t len, uint32_t* got);
  bool (*WriteFile)(File* f, const void* buf, uint32_t len, uint32_t* wrote);
  bool (*SyncFile)(File* f);
  void (*CloseFile)(File* f);

  // Safe replacement of a file: a new owner-only temporary file beside
  // 'path' (never matching "TAVO*.tmp"), then commit renames it over
  // 'path' (keeping the old file's permission bits, fsync of the
  // directory), or discard removes it. Commit closes 'f' whatever the
  // outcome and, failing before the rename, removes the temporary file.
  File* (*CreateReplacement)(const char* path, char* tempPathOut /*kMaxPath*4*/);
  bool (*CommitReplacement)(File* f, const char* tempPath, const char* path);
  void (*DiscardReplacement)(File* f, const char* tempPath);

  // Temporary directory with its trailing '/': length written, 0 on failure
  // (also when it would not fit 'cap' or kMaxPath).
  uint32_t (*GetTempPath)(uint32_t cap, char* buf);
  // Creates a new unique empty file "<dir><prefix>XXXX.tmp"; path to 'out'
  // (kMaxPath). False on failure.
  bool (*GetTempFileName)(const char* dir, const char* prefix, char* out);
  bool (*DeleteFile)(const char* path);
  // Calls 'fn' for each regular file of the user in 'dir' whose name
  // matches "TAVO*.tmp" (never through a link). False when 'dir' cannot be
  // read.
  bool (*ForEachTempFile)(const char* dir, void (*fn)(void* ctx, const char* name), void* ctx);

  uint32_t (*PageSize)();
  // Platform family: false on failure; *win9x is false on Linux.
  bool (*GetPlatformFamily)(bool* win9x);
  // The calling user, for owner-only security blocks.
  uint32_t (*CurrentUser)();
};

// The table in force. Tests swap entries and restore them afterwards.
Os& os();
// The untouched POSIX implementation.
const Os& posix();

// Fault guard. SIGSEGV/SIGBUS raised inside a guarded scope on this thread
// unwind to it with the fault code; outside one, the previous handler runs.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;

}  // namespace tavo::platform
