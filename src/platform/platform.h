// The module's only door to the operating system: one table of services
// with a POSIX implementation behind it. Tests replace single entries to
// make calls fail. Every entry that can fail returns an OsResult and writes
// its outputs only when it succeeds.
#pragma once

#include <cstdint>

namespace tavo::platform {

// What a platform call reports: 0, or the errno that stopped it together
// with the system call (or check) that failed. Static text, no allocation.
struct [[nodiscard]] OsResult {
  int err = 0;
  const char* op = "";

  constexpr bool ok() const { return err == 0; }
  // The value the module's traces print as "error=0x%08X".
  constexpr uint32_t code() const { return static_cast<uint32_t>(err); }
};

constexpr OsResult Done() { return {}; }
constexpr OsResult Failed(int err, const char* op) { return {err ? err : -1, op}; }

// Who may open a region this object creates: an owner and a mode.
struct RegionAccess {
  uint32_t uid;
  uint32_t mode;  // permission bits, 0600 for owner-only
};

struct Region;  // a shared memory object: named, unnamed or a file's
struct File;    // an open file, or a replacement being written

enum class OpenMode { kRead, kReadWriteExisting };

// The older family hands out new regions uncleared and knows no access
// rights: there the creator clears a new region and builds no access
// block. This system is always the current family.
enum class Family { kCurrent, kUnclearedPages };

struct Os {
  // Named (name non-empty) or unnamed shared region sized to 'capacity'
  // bytes at once, access given by 'access' (null: owner-only). When a live
  // region of that name exists, gives it with *existed = true (its capacity
  // is its creator's). A stale name (no live holder) is removed and made
  // anew, zero-filled. Named regions live in the user's own directory.
  OsResult (*CreateRegion)(const char* name, uint32_t capacity, const RegionAccess* access,
                           Region** out, bool* existed);
  // Joins a live named region; ENOENT when absent or stale, EACCES when the
  // name holds anything but an owner-only object of the user.
  OsResult (*OpenRegion)(const char* name, Region** out);
  // The temporary-file branch of the attach: a region whose backing is the
  // open (owner-only) file itself.
  OsResult (*CreateRegionOfFile)(File* file, const char* name, uint32_t size,
                                 const RegionAccess* access, Region** out, bool* existed);
  // Maps the first 'size' bytes read-write.
  OsResult (*MapView)(Region* r, uint32_t size, void** out);
  OsResult (*UnmapView)(void* view, uint32_t size);
  // Reserves the backing pages of [0, size) for real, so a full shared
  // memory is an error here and never a SIGBUS later.
  OsResult (*CommitView)(Region* r, void* view, uint32_t size);
  OsResult (*FlushView)(void* view, uint32_t size);
  // Gives the backing pages of [offset, offset + len) back to the system;
  // the bytes read as zero afterwards. For pages no view of the region
  // uses (a growth that could not be completed).
  OsResult (*ReleasePages)(Region* r, uint32_t offset, uint32_t len);
  // Number of live attached holders of the region (all processes, this
  // one included).
  OsResult (*LiveHolders)(Region* r, uint32_t* out);
  // Maps read-write and reserves the last 'size' bytes of the region's
  // object, its control tail, which no view of the region reaches from
  // then on (views are limited to the bytes before it). The address stays
  // valid until CloseRegion. Calling it again gives the same address.
  OsResult (*MapControl)(Region* r, uint32_t size, void** out);
  void (*CloseRegion)(Region* r);
  // A region for the name 'name' that nobody can join yet: a complete
  // owner-only object of 'capacity' bytes, this process its one holder,
  // under a building name of its own beside the live name. EBUSY while a
  // live process builds one for that name; a building object whose holders
  // all died is removed on the way (as is any left over by a dead builder
  // at the next sweep of dead regions).
  OsResult (*BuildRegion)(const char* name, uint32_t capacity, Region** out);
  // Gives a built region its live name in one step, so joiners find it
  // whole or not at all. EEXIST when a live region of that name came
  // first: the built one stays as it was, for the caller to close.
  OsResult (*PublishRegion)(Region* r);
  // The region's save lock, held from a save's first image to its commit
  // so saves of one database never overtake each other: each Region has
  // its own, so two objects of one process exclude each other too. A
  // holder that dies drops it with its files. ETIMEDOUT after 'timeoutMs'.
  OsResult (*LockSaves)(Region* r, uint32_t timeoutMs);
  void (*UnlockSaves)(Region* r);
  // Removes the user's named regions whose every holder has died, so their
  // memory does not wait for the same name to come back.
  void (*ReclaimDeadRegions)();

  // Files. OpenFile never follows a final symlink when 'privateOnly' and
  // then accepts only a regular file owned by the user with mode 0600;
  // anything else counts as absent (ENOENT).
  OsResult (*OpenFile)(const char* path, OpenMode mode, bool privateOnly, File** out);
  // Full transfers; *count gets the bytes moved, also on failure. A read
  // that meets the end of the file is no failure.
  OsResult (*ReadFile)(File* f, void* buf, uint32_t len, uint32_t* count);
  OsResult (*WriteFile)(File* f, const void* buf, uint32_t len, uint32_t* count);
  OsResult (*SyncFile)(File* f);
  void (*CloseFile)(File* f);
  // Full transfers at a byte offset, leaving the file's own offset alone
  // (a replacement is open for reading too: its writer may read back).
  OsResult (*ReadFileAt)(File* f, uint64_t offset, void* buf, uint32_t len, uint32_t* count);
  OsResult (*WriteFileAt)(File* f, uint64_t offset, const void* buf, uint32_t len,
                          uint32_t* count);

  // Safe replacement of the file 'path' names (through symlinks, to their
  // target): a new owner-only file of a fixed-length name in the target's
  // directory, refused at once when the target is no regular file, a file
  // the user may not write (EACCES; for root, one without its owner's
  // write bit), one whose owner and group the process cannot give (EPERM),
  // or behind a link the kernel's link protection would not follow (another
  // user's link in a sticky world-writable directory, EACCES). Commit
  // renames it over the target, keeping the old file's owner, group and
  // permission bits exactly, and syncs the directory; discard
  // removes it. Both consume 'f'; a commit failing before its rename removes
  // the new file. A leftover of a dead earlier save of the same file goes
  // at the next creation.
  OsResult (*CreateReplacement)(const char* path, File** out);
  OsResult (*CommitReplacement)(File* f);
  void (*DiscardReplacement)(File* f);

  // The temporary directory with its trailing '/'; *len gets its length. It
  // must fit 'cap' bytes with its NUL (ENAMETOOLONG otherwise).
  OsResult (*TempDirectory)(char* buf, uint32_t cap, uint32_t* len);
  // Creates a new empty owner-only file "<dir><prefix>XXXXXXXX.tmp" (eight
  // upper-case hexadecimal digits from the system's random source); its
  // path goes to 'out' ('cap' bytes).
  OsResult (*CreateUniqueTempFile)(const char* dir, const char* prefix, char* out, uint32_t cap);
  OsResult (*RemoveFile)(const char* path);
  // Calls 'fn' for each regular file of the user in 'dir' named exactly as
  // the unique temporary files and the attach's temporary paths are:
  // "<prefix>", eight upper-case hexadecimal digits, ".tmp". Never through
  // a link.
  OsResult (*ForEachLeftover)(const char* dir, const char* prefix,
                              void (*fn)(void* ctx, const char* name), void* ctx);

  uint32_t (*PageSize)();
  OsResult (*GetFamily)(Family* out);
  // The calling user, for owner-only access blocks.
  uint32_t (*CurrentUser)();
};

// The table in force. Tests swap entries and restore them afterwards.
Os& os();
// The untouched POSIX implementation.
const Os& posix();

// Whether no process of id 'pid' exists any more (a signal 0 to it is
// refused with ESRCH). A live process of another user is not gone, nor is
// a new process that took the id over (callers that must tell that apart
// compare start times). An id that names no single process (0, or past
// the largest process id) is never gone: no signal is sent for it.
bool ProcessGone(uint32_t pid);
// The calling process's id.
uint32_t ProcessId();

// Fault kinds of the fault guard (fault_guard.h): the codes a guarded scope
// reports, which traces print.
enum FaultKind : uint32_t {
  kFaultBadAccess = 0xC0000005,   // SIGSEGV: nothing mapped there, or no right to it
  kFaultLostBacking = 0xC0000006  // SIGBUS: the page's backing is gone (object shrunk or full)
};

}  // namespace tavo::platform
