/// @file
/// The size limit a database keeps with its file.
///
/// The file format has no field for the growth cap of the cluster area (the
/// module's PROP_MAX_SIZE), so the cap a database was created or last resized
/// with is kept beside the format, in the file's extended attribute
/// "user.tavo.max_size": the cap in bytes as decimal ASCII digits (for
/// example "16777216"), which `getfattr -n user.tavo.max_size FILE` shows.
/// Every client that opens the file without a cap of its own takes this one;
/// a live database keeps the capacity its creator gave it whatever the
/// attribute says. A save that replaces the file carries the attribute over
/// to the new file. Where the file system keeps no extended attributes
/// (ENOTSUP), nothing is kept, and the readers say so.
///
/// Header-only, C++17 and later, Linux.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavo {

/// The name of the extended attribute that holds the cap.
inline constexpr const char kMaxSizeAttribute[] = "user.tavo.max_size";

/// What a file keeps of its cap.
struct StoredMaxSize {
  enum State {
    kStored,       ///< 'bytes' holds the cap
    kAbsent,       ///< the file has no such attribute (made before caps were kept, or by hand)
    kUnsupported,  ///< the file system keeps no extended attributes
    kNoFile,       ///< the file does not exist (or a directory on its path does not)
    kInvalid,      ///< the attribute holds something that is not a cap (see 'text')
    kError,        ///< another failure; 'error' is its errno
  };
  State state = kAbsent;
  uint32_t bytes = 0;  ///< the cap, when kStored
  int error = 0;       ///< errno of kUnsupported, kNoFile and kError
  std::string text;    ///< the attribute's bytes, when kInvalid

  bool stored() const { return state == kStored; }

  /// In plain words, for a message: "a size limit of 16777216 bytes",
  /// "no size limit kept with the file", ...
  std::string Describe() const {
    switch (state) {
      case kStored:
        return "a size limit of " + std::to_string(bytes) + " bytes kept with the file";
      case kAbsent:
        return std::string("no size limit kept with the file (no ") + kMaxSizeAttribute +
               " attribute)";
      case kUnsupported:
        return "no size limit kept with the file: its file system keeps no extended attributes";
      case kNoFile:
        return "no file to keep a size limit with";
      case kInvalid:
        return std::string("the file's ") + kMaxSizeAttribute + " attribute is not a size ('" +
               text + "')";
      case kError:
        break;
    }
    return std::string("cannot read the file's ") + kMaxSizeAttribute +
           " attribute: " + std::strerror(error);
  }
};

namespace detail {

/// Decimal digits only, 1 to UINT32_MAX.
inline bool ParseStoredCap(const char* text, size_t size, uint32_t* out) {
  if (size == 0 || size > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (v == 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

inline bool NotSupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

}  // namespace detail

/// The cap kept with the file at 'path' (links followed, as a load follows
/// them).
inline StoredMaxSize ReadStoredMaxSize(const char* path) {
  StoredMaxSize r;
  char buf[32];
  const ssize_t n = ::getxattr(path, kMaxSizeAttribute, buf, sizeof buf);
  if (n >= 0) {
    if (detail::ParseStoredCap(buf, static_cast<size_t>(n), &r.bytes)) {
      r.state = StoredMaxSize::kStored;
    } else {
      r.state = StoredMaxSize::kInvalid;
      r.text.assign(buf, static_cast<size_t>(n));
    }
    return r;
  }
  r.error = errno;
  if (r.error == ENODATA)
    r.state = StoredMaxSize::kAbsent, r.error = 0;
  else if (r.error == ERANGE)  // longer than any cap
    r.state = StoredMaxSize::kInvalid, r.error = 0, r.text = "(too long)";
  else if (detail::NotSupported(r.error))
    r.state = StoredMaxSize::kUnsupported;
  else if (r.error == ENOENT || r.error == ENOTDIR)
    r.state = StoredMaxSize::kNoFile;
  else
    r.state = StoredMaxSize::kError;
  return r;
}

/// Keeps 'bytes' (at least 1) as the cap of the file at 'path'. Returns 0,
/// or the errno of the failure (ENOTSUP: the file system keeps no extended
/// attributes; EINVAL: 'bytes' is 0).
inline int WriteStoredMaxSize(const char* path, uint32_t bytes) {
  if (bytes == 0) return EINVAL;
  const std::string text = std::to_string(bytes);
  if (::setxattr(path, kMaxSizeAttribute, text.data(), text.size(), 0) == 0) return 0;
  return errno;
}

/// The same for an open descriptor of the file (a new file before it is
/// renamed into place).
inline int WriteStoredMaxSize(int fd, uint32_t bytes) {
  if (bytes == 0) return EINVAL;
  const std::string text = std::to_string(bytes);
  if (::fsetxattr(fd, kMaxSizeAttribute, text.data(), text.size(), 0) == 0) return 0;
  return errno;
}

/// Forgets the cap of the file at 'path'. Returns 0 (also when none was
/// kept) or the errno of the failure.
inline int RemoveStoredMaxSize(const char* path) {
  if (::removexattr(path, kMaxSizeAttribute) == 0 || errno == ENODATA) return 0;
  return errno;
}

}  // namespace tavo
