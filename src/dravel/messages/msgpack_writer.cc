/*
 * Encodes maps, arrays, strings and unsigned integers by appending MessagePack bytes to a string
 * the caller owns. A container header gives only a count, so the caller must then write exactly
 * that many elements, or key and value pairs for a map.
 */
#include "dravel/messages/msgpack_writer.h"

namespace dravel::messages {

// Most significant byte first: Be(0x0102, 2) appends 01, then 02.
void MsgpackWriter::Be(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Counts up to 15 share a byte with the type: a map of 3 is 0x83, while one of 16 becomes DE 00
// 10.
void MsgpackWriter::Header(uint32_t n, uint8_t fix, uint8_t b16, uint8_t b32) {
  if (n < 16) {
    out_->push_back(static_cast<char>(fix | n));
  } else if (n <= 0xFFFF) {
    out_->push_back(static_cast<char>(b16));
    Be(n, 2);
  } else {
    out_->push_back(static_cast<char>(b32));
    Be(n, 4);
  }
}

void MsgpackWriter::String(std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out_->push_back(static_cast<char>(0xA0 | n));
  } else if (n <= 0xFFFF) {
    out_->push_back(static_cast<char>(0xDA));
    Be(n, 2);
  } else {
    out_->push_back(static_cast<char>(0xDB));
    Be(n, 4);
  }
  out_->append(s);
}

void MsgpackWriter::Uint(uint64_t v) {
  // Values below 128 are their own byte; 300 becomes CD 01 2C.
  if (v < 128) {
    out_->push_back(static_cast<char>(v));
  } else if (v < 0x100) {
    out_->push_back(static_cast<char>(0xCC));
    Be(v, 1);
  } else if (v < 0x10000) {
    out_->push_back(static_cast<char>(0xCD));
    Be(v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    out_->push_back(static_cast<char>(0xCE));
    Be(v, 4);
  } else {
    out_->push_back(static_cast<char>(0xCF));
    Be(v, 8);
  }
}

}  // namespace dravel::messages
