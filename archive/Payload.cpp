/*
 * Reads archive bytes by offset from a payload view: ReadPayloadFile loops over pread on the open
 * file, and CopyFromPayload checks the range against the slices' total size, then reads either the
 * file or each slice's piece in turn.
 */
#include "archive/Payload.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnesk {

std::uint64_t PayloadView::Size() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += static_cast<std::uint64_t>(slices[i].length);
  return total;
}

bool ReadPayloadFile(const PayloadView& payload, std::uint64_t pos, unsigned char* out,
                     std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::pread(payload.fd, out, count, static_cast<off_t>(payload.fileOffset + pos));
    // A read cut short by a signal is retried; a return of 0 means the file ended first.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    pos += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool CopyFromPayload(const PayloadView& payload, std::uint64_t pos, unsigned char* out,
                     std::size_t count) {
  if (payload.FromFile()) {
    const std::uint64_t size = payload.Size();
    // Written as a subtraction so that pos + count cannot overflow: with size 100 and pos 90, a
    // count of 20 is refused.
    if (pos > size || count > size - pos) return false;
    return ReadPayloadFile(payload, pos, out, count);
  }
  std::size_t copied = 0;
  ForEachSlicePiece(payload, pos, pos + count, [&](const unsigned char* bytes, std::size_t n) {
    std::memcpy(out + copied, bytes, n);
    copied += n;
    return true;
  });
  // ForEachSlicePiece stops at the payload's end, so a range running past it leaves copied below
  // count.
  return copied == count;
}

}  // namespace varnesk
