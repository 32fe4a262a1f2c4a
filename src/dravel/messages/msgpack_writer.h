// A MessagePack writer that keeps the format's older string forms: fixstr,
// then 0xDA and 0xDB, never the 8-bit 0xD9 header, which peers of this
// gossip format do not read. Everything is written in its smallest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravel::messages {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string* out) : out_(out) {}

  void MapHeader(uint32_t n) { Header(n, 0x80, 0xDE, 0xDF); }
  void ArrayHeader(uint32_t n) { Header(n, 0x90, 0xDC, 0xDD); }
  void String(std::string_view s);
  void Uint(uint64_t v);

 private:
  void Header(uint32_t n, uint8_t fix, uint8_t b16, uint8_t b32);
  void Be(uint64_t v, int bytes);

  std::string* out_;
};

}  // namespace dravel::messages
