// Where the user's named shared objects (regions, locks) live, how their
// paths are spelled, and how a new one is built and published race-free.
// The host's sync objects use these too, so one place defines them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tavo::platform {

// The directory only this user can create names in: $XDG_RUNTIME_DIR/dovral
// when $XDG_RUNTIME_DIR is the user's own (a directory, not a link, owned
// by the user, not writable by group or others), else /dev/shm/dovral.<uid>,
// made 0700 when absent. Either must be a real directory of the user with
// no access for anyone else. When /dev/shm/dovral.<uid> is not the user's
// (another owner's, a link, a file: anyone can take that name first), the
// objects live in "dovral" below /run/user/<uid>, else below $TMPDIR, where
// either is the user's own and closed to others' writes. On failure *path
// names the directory at fault and the result's op says what is wrong
// with it and what to do.
OsResult UserObjectDirectory(std::string* path);

// Kinds keep the host's locks and the module's regions apart in one
// directory.
inline constexpr char kRegionKind[] = "region";
inline constexpr char kLockKind[] = "lock";
// Objects still being built carry this prefix and a random part.
inline constexpr char kNewObjectPrefix[] = ".new.";

// "<directory>/<kind>.[<scope>.]<name>", the scope being DOVRAL_SYNC_SCOPE
// where set, so a scope separates regions as it separates locks. EINVAL for
// a name or scope with a '/', ENAMETOOLONG when the entry would not fit.
OsResult NamedObjectPath(const char* kind, std::string_view name, std::string* path);

// 'n' characters of [0-9A-F] from the system's random source.
void RandomHex(char* out, int n);

// Builds a new object for 'path': an owner-only file under a temporary
// name in the same directory, sized to 'size' bytes of which the first
// 'reserve' are allocated for real (so a full shared memory is an error
// here, never a SIGBUS at a first touch), then
// 'prepare' (may be null; returns 0 or an errno), then linked to 'path' in
// one step. The temporary name is gone on every way out. On success *fd is
// the object's descriptor; EEXIST when 'path' was taken meanwhile.
OsResult PublishNewObject(const std::string& path, uint64_t size, uint64_t reserve,
                          int (*prepare)(int fd, void* ctx), void* ctx, int* fd);

// What a sweep of the user's object directory does with the entries of
// one kind: those whose names start with 'prefix' go to visit(dirFd,
// entry), which may remove them.
struct ObjectSweep {
  std::string_view prefix;
  std::function<void(int dirFd, const char* entry)> visit;
};
// One pass over 'dir' (not followed if a link): every entry is listed
// first, then visited by the first sweep whose prefix it has.
void SweepObjects(const std::string& dir, std::initializer_list<ObjectSweep> sweeps);

// An open file description's lock on one byte at 'at' (fcntl F_OFD_*,
// 'cmd' one of F_OFD_SETLK, F_OFD_SETLKW, 'type' F_RDLCK, F_WRLCK or
// F_UNLCK), over interruptions: 0, or -1 with errno. The holder marks and
// gates of named objects are such locks far beyond the objects' ends.
int LockByte(int fd, int cmd, short type, int64_t at);
// True when 'path' still names the object open on fd.
bool SameObject(int fd, const std::string& path);

// The text a user reads for a failure of the calls above:
// "<path>: <op>: <system's reason>".
std::string DescribeFailure(const std::string& path, OsResult r);

}  // namespace tavo::platform
