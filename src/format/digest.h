// The digest a file's CheckSum carries (TAVO_FLAG_CHECKSUM): the MD5 of
// the header area as a region built from the file holds it, the 80 header
// bytes with CheckSum and dwClients zero and then zero bytes up to
// dwHeaderSize, followed by every saved record in file order; the count
// words are not part of it. Save computes it, Load verifies it, and the
// tool and the fuzz targets check a file against it by themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/header.h"

namespace tavo::format {

class Digest {
 public:
  // Starts over with the header area of 'h', which is read with its
  // CheckSum and dwClients as zero (the caller's bytes are not changed).
  // Judge the header first: its dwHeaderSize zero bytes are fed here.
  // False when the digest refused; then Finish is refused too.
  bool Begin(const Header& h);
  // Feeds 'n' bytes of plain saved records, in file order.
  bool Records(const void* records, size_t n);
  // Feeds the records of the plain cluster images in [from, to), laid out
  // as in a file (each a count word, then that many records of
  // 'savedBytes'), passing the count words over.
  bool Images(const uint8_t* from, const uint8_t* to, uint32_t savedBytes);
  // The digest into 'out' (16 bytes). Begin starts the next one.
  bool Finish(uint8_t out[16]);

  static constexpr size_t kContextBytes = 128;  // what the hash's context may take

 private:
  alignas(16) uint8_t ctx_[kContextBytes];
  bool ok_ = false;
};

}  // namespace tavo::format
