// Helpers shared by the clustering kit's tests.
#pragma once

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace dravel::testutil {

// Upper-case hexadecimal bytes separated by blanks: "12 01 0A".
inline std::string Hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The standard output of a shell command (an independent client such as curl).
// With exit_code, also its exit code (-1 when it did not exit normally).
inline std::string Output(const std::string& cmd, int* exit_code = nullptr) {
  std::string out;
  if (exit_code) *exit_code = -1;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  if (exit_code && status != -1 && WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
  return out;
}

// Polls f every 10 ms until it holds or limit passes; its last answer.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace dravel::testutil
