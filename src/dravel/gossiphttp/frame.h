// The length-prefixed frame that carries one gossip message over an HTTP/2
// body: 0xCC and a 16-bit length, or 0xCD and a 32-bit length, big-endian,
// then the message bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel::gossiphttp {

inline constexpr uint8_t kMagic16 = 0xCC;
inline constexpr uint8_t kMagic32 = 0xCD;
inline constexpr size_t kHeader16Size = 3;
inline constexpr size_t kHeader32Size = 5;
inline constexpr uint64_t kMaxMessageLength = 4294967295ull;

// Reads up to n bytes into buf: at least one, or an error (io::Eof() at a
// clean end).
using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Writes all of data or fails.
using WriteFn = std::function<base::Error(std::string_view data)>;

// The frame header of a message of this length: 3 bytes up to 65535, else
// 5; "message length %d exceeds size limit %d" beyond kMaxMessageLength.
// The header is built on the stack, so framing allocates nothing itself.
base::Error WriteMessage(const WriteFn& write, std::string_view msg);
// The whole frame appended to out.
base::Error AppendMessage(std::string* out, std::string_view msg);

// One frame's message. A clean end before the frame gives io::Eof(), as
// does an end right after a header; an end inside a header or (after some
// bytes) inside a message gives io::UnexpectedEof(). A length above max_len
// is refused as soon as the header is read, and the message buffer grows
// only as its bytes arrive.
base::Result<std::string> ReadMessage(const ReadFn& read, uint64_t max_len);

}  // namespace dravel::gossiphttp
