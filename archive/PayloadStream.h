#pragma once
// The payload as one seekable byte stream, for readers that take a std::istream (the
// ZIP extractor): the slices are read in place, never copied; a payload read from its
// file is read through a small buffer.
// In archive/ (reading the embedded archive): uses platform/ and common/, nothing
// of extract/ or installer/.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <vector>

#include "archive/Payload.h"

namespace varnesk {

class PayloadStreamBuf : public std::streambuf {
 public:
  explicit PayloadStreamBuf(const PayloadView& payload);

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char_type* out, std::streamsize count) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::uint64_t Position() const;
  bool SelectSliceAt(std::uint64_t position);

  bool FillFileBufferAt(std::uint64_t position);

  PayloadView m_payload;
  std::size_t m_slice = 0;          // slice the get area shows
  std::uint64_t m_sliceStart = 0;   // archive offset of the get area's first byte
  std::vector<char> m_fileBuffer;   // the get area of a payload read from its file
};

class PayloadStream : public std::istream {
 public:
  explicit PayloadStream(const PayloadView& payload) : std::istream(nullptr), m_buf(payload) {
    rdbuf(&m_buf);
  }

 private:
  PayloadStreamBuf m_buf;
};

}  // namespace varnesk
