/*
 * Encodes and decodes length-prefixed messages. Both writers check the length before Header picks
 * the short or long form; WriteMessage sends header and message as two writes, while AppendMessage
 * joins them in one string. ReadMessage reads three bytes first, which is the whole short header,
 * and fetches two more only if the first byte announces the long form.
 */
#include "dravel/gossiphttp/frame.h"

#include <algorithm>
#include <cstdio>

#include "dravel/io/io.h"

namespace dravel::gossiphttp {

namespace {

base::Error LengthError(uint64_t len, uint64_t limit) {
  return base::New("message length " + std::to_string(len) + " exceeds size limit " + std::to_string(limit));
}

// Needs room for kHeader32Size bytes in hdr and a length that fits 32 bits, which both callers
// have checked. 65536 is the first length to take the long form: CD 00 01 00 00.
size_t Header(uint64_t len, uint8_t* hdr) {
  if (len <= 0xFFFF) {
    hdr[0] = kMagic16;
    hdr[1] = static_cast<uint8_t>(len >> 8);
    hdr[2] = static_cast<uint8_t>(len);
    return kHeader16Size;
  }
  hdr[0] = kMagic32;
  for (int i = 0; i < 4; ++i) hdr[1 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  return kHeader32Size;
}

// Fills buf[0, n); returns the bytes read before an error.
size_t ReadFull(const ReadFn& read, char* buf, size_t n, base::Error* err) {
  size_t got = 0;
  while (got < n) {
    auto r = read(buf + got, n - got);
    if (!r.Ok()) {
      *err = r.Error();
      return got;
    }
    // The loop relies on the reader's promise of at least one byte per success; a zero here would
    // make it spin.
    got += *r;
  }
  return got;
}

// An end of input after some bytes of a unit is an unexpected one.
base::Error Truncated(const base::Error& err, size_t got) {
  if (got > 0 && base::Is(err, io::Eof())) return io::UnexpectedEof();
  return err;
}

}  // namespace

base::Error WriteMessage(const WriteFn& write, std::string_view msg) {
  if (msg.size() > kMaxMessageLength) return LengthError(msg.size(), kMaxMessageLength);
  uint8_t hdr[kHeader32Size];
  size_t n = Header(msg.size(), hdr);
  if (base::Error err = write(std::string_view(reinterpret_cast<char*>(hdr), n))) return err;
  return write(msg);
}

base::Error AppendMessage(std::string* out, std::string_view msg) {
  if (msg.size() > kMaxMessageLength) return LengthError(msg.size(), kMaxMessageLength);
  uint8_t hdr[kHeader32Size];
  size_t n = Header(msg.size(), hdr);
  out->reserve(out->size() + n + msg.size());
  out->append(reinterpret_cast<char*>(hdr), n);
  out->append(msg);
  return {};
}

base::Result<std::string> ReadMessage(const ReadFn& read, uint64_t max_len) {
  uint8_t hdr[kHeader32Size];
  base::Error err;
  size_t got = ReadFull(read, reinterpret_cast<char*>(hdr), kHeader16Size, &err);
  if (err) return Truncated(err, got);
  uint64_t len = 0;
  if (hdr[0] == kMagic16) {
    len = uint64_t{hdr[1]} << 8 | hdr[2];
  } else if (hdr[0] == kMagic32) {
    got = ReadFull(read, reinterpret_cast<char*>(hdr) + kHeader16Size, 2, &err);
    // Three header bytes are already in, so an end here is always inside the header; passing 1
    // says so even when got is 0.
    if (err) return Truncated(err, 1);
    len = uint64_t{hdr[1]} << 24 | uint64_t{hdr[2]} << 16 | uint64_t{hdr[3]} << 8 | hdr[4];
  } else {
    char text[48];
    std::snprintf(text, sizeof text, "unrecognized magic byte (%02x)", hdr[0]);
    return base::New(text);
  }
  if (len > max_len) return LengthError(len, max_len);
  std::string msg;
  constexpr size_t kChunk = 64 * 1024;
  size_t have = 0;
  while (have < len) {
    // A 150000-byte message grows the buffer to 65536, 131072 and then 150000 bytes.
    size_t want = std::min<size_t>(kChunk, len - have);
    msg.resize(have + want);
    size_t n = ReadFull(read, msg.data() + have, want, &err);
    have += n;
    if (err) return Truncated(err, have);
  }
  msg.resize(have);
  return msg;
}

}  // namespace dravel::gossiphttp
