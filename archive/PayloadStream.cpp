#include "archive/PayloadStream.h"

#include <algorithm>
#include <cstring>

namespace varnesk {

// A payload read from its file is read this much at a time through the stream: the
// extractor reads headers of a few dozen bytes and skips the data after them.
constexpr std::size_t kStreamFileBuffer = 4 * 1024;

PayloadStreamBuf::PayloadStreamBuf(const PayloadView& payload) : m_payload(payload) {
  if (m_payload.FromFile()) {
    m_fileBuffer.resize(kStreamFileBuffer);
    char* const base = m_fileBuffer.data();
    setg(base, base, base);
  }
  SelectSliceAt(0);
}

// Shows the file's bytes from `position` on, as much as the buffer holds; false at the
// end of the payload or when the file cannot be read (the get area is empty then).
bool PayloadStreamBuf::FillFileBufferAt(std::uint64_t position) {
  char* const base = m_fileBuffer.data();
  setg(base, base, base);
  m_sliceStart = position;
  const std::uint64_t size = m_payload.Size();
  if (position >= size) return false;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(m_fileBuffer.size(), size - position));
  if (!ReadPayloadFile(m_payload, position, reinterpret_cast<unsigned char*>(base), count)) return false;
  setg(base, base, base + count);
  return true;
}

std::uint64_t PayloadStreamBuf::Position() const {
  return m_sliceStart + static_cast<std::uint64_t>(gptr() - eback());
}

// Shows the slice holding `position` (the end of the archive shows an empty area). A
// payload read from its file keeps its buffer when `position` lies in it; otherwise the
// next read fills it from there.
bool PayloadStreamBuf::SelectSliceAt(std::uint64_t position) {
  if (m_payload.FromFile()) {
    if (position > m_payload.Size()) return false;
    const auto shown = static_cast<std::uint64_t>(egptr() - eback());
    if (position >= m_sliceStart && position <= m_sliceStart + shown) {
      setg(eback(), eback() + (position - m_sliceStart), egptr());
    } else {
      char* const base = m_fileBuffer.data();
      setg(base, base, base);
      m_sliceStart = position;
    }
    return true;
  }
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < m_payload.count; ++i) {
    const auto length = static_cast<std::uint64_t>(m_payload.slices[i].length);
    if (position < start + length) {
      char* base = reinterpret_cast<char*>(const_cast<unsigned char*>(m_payload.slices[i].bytes));
      setg(base, base + (position - start), base + length);
      m_slice = i;
      m_sliceStart = start;
      return true;
    }
    start += length;
  }
  if (position != start) return false;
  setg(nullptr, nullptr, nullptr);
  m_slice = m_payload.count;
  m_sliceStart = start;
  return true;
}

PayloadStreamBuf::int_type PayloadStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Move on to the next non-empty slice.
  const std::uint64_t next = m_sliceStart + static_cast<std::uint64_t>(egptr() - eback());
  if (m_payload.FromFile()) {
    return FillFileBufferAt(next) ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }
  if (!SelectSliceAt(next) || gptr() == egptr()) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

std::streamsize PayloadStreamBuf::xsgetn(char_type* out, std::streamsize count) {
  std::streamsize copied = 0;
  while (copied < count) {
    if (gptr() == egptr() && m_payload.FromFile() &&
        static_cast<std::size_t>(count - copied) >= m_fileBuffer.size()) {
      // A large read goes straight into the caller's memory.
      const std::uint64_t position = Position();
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(count - copied), m_payload.Size() - position));
      if (wanted == 0 ||
          !ReadPayloadFile(m_payload, position, reinterpret_cast<unsigned char*>(out + copied), wanted)) {
        break;
      }
      copied += static_cast<std::streamsize>(wanted);
      char* const base = m_fileBuffer.data();
      setg(base, base, base);
      m_sliceStart = position + wanted;
      continue;
    }
    if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) break;
    const std::streamsize chunk = std::min<std::streamsize>(count - copied, egptr() - gptr());
    std::memcpy(out + copied, gptr(), static_cast<std::size_t>(chunk));
    gbump(static_cast<int>(chunk));
    copied += chunk;
  }
  return copied;
}

PayloadStreamBuf::pos_type PayloadStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode which) {
  if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  off_type base = 0;
  if (dir == std::ios_base::cur) base = static_cast<off_type>(Position());
  if (dir == std::ios_base::end) base = static_cast<off_type>(m_payload.Size());
  const off_type target = base + offset;
  if (target < 0 || static_cast<std::uint64_t>(target) > m_payload.Size()) {
    return pos_type(off_type(-1));
  }
  SelectSliceAt(static_cast<std::uint64_t>(target));
  return pos_type(target);
}

PayloadStreamBuf::pos_type PayloadStreamBuf::seekpos(pos_type position,
                                                     std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace varnesk
