/*
 * Converts bytes to padded base64 and back, three bytes to four characters at a time. Encoding
 * appends to the caller's string; decoding first drops line ends, then checks and unpacks whole
 * groups, and the first bad character ends it with an error.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> t{};
  // -1 marks bytes outside the alphabet, since 0 is the valid value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr std::array<int, 256> kDecode = DecodeTable();

}  // namespace

void AppendBase64(std::string* out, std::string_view in) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out->reserve(out->size() + (in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 0) return;
  // One byte left gives two characters and "==", two bytes give three and "=".
  uint32_t v = static_cast<unsigned char>(in[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
  out->push_back(kAlphabet[(v >> 18) & 63]);
  out->push_back(kAlphabet[(v >> 12) & 63]);
  out->push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out->push_back('=');
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  AppendBase64(&out, in);
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  auto corrupt = [](size_t at) { return New(fmt::format("illegal base64 data at input byte {}", at)); };
  // Points at the start of the incomplete group: 6 characters report byte 4.
  if (clean.size() % 4 != 0) return corrupt(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(clean[i + j]);
      // Padding counts only in the last two places of the final group.
      if (c == '=' && i + 4 == clean.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen, no data may follow it.
      if (pad > 0 || kDecode[c] < 0) return corrupt(i + j);
      v[j] = kDecode[c];
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace base
