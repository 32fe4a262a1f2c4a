/*
 * Works out a memory budget in bytes: a ratio of the process's cgroup limit, or of the machine's
 * memory if no cgroup limit is found. CgroupMemoryLimit joins two files, /proc/self/cgroup for the
 * group's path and /proc/self/mountinfo for where its hierarchy is mounted, then reads limit files
 * from that directory upwards. Paths are prefixed with root, so the same code can read a tree
 * placed elsewhere. MemoryBudget returns its result without storing it; the soft limit at the end
 * is a separate value set by the caller.
 */
#include "cmd/watchmere-agent/memlimit.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace wmagent {
namespace {

// v1 reports "no limit" as a page-rounded maximum near 2^63.
constexpr uint64_t kV1Unlimited = uint64_t{1} << 62;

// Reads to the end of the stream and doesn't ask for a size first, as files under /proc commonly
// report a size of 0.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Blanks around the numbers in the cgroup and /proc files read here.
constexpr std::string_view kBlanks = " \t\n\r";

// Keeps empty pieces, so "0::/a" gives "0", "" and "/a", and empty input gives one empty string.
// Callers rely on this to address fields by position.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Turns "\040" into a blank: 0 * 64 + 4 * 8 + 0 = 32. A backslash without three octal digits
    // after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;
  std::string mount_point;
  std::string fs_type;
  std::vector<std::string> super_options;
};

std::vector<Mount> ReadMounts(const std::string& root) {
  std::vector<Mount> out;
  auto text = ReadFile(root + "/proc/self/mountinfo");
  if (!text) return out;
  for (const auto& line : Split(*text, '\n')) {
    auto fields = Split(line, ' ');
    size_t dash = 0;
    // A varying number of optional fields sits before the "-" separator, so the type and options
    // are found relative to it. The search starts at 6, which lets 0 mean "not found".
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 3 >= fields.size()) continue;
    Mount m;
    // Unescaping has to follow the split, or a blank inside a path would cut the field in two.
    m.root = Unescape(fields[3]);
    m.mount_point = Unescape(fields[4]);
    m.fs_type = fields[dash + 1];
    m.super_options = Split(fields[dash + 3], ',');
    out.push_back(std::move(m));
  }
  return out;
}

// The directory of the group `path` in a hierarchy mounted as m.
std::string GroupDir(const std::string& root, const Mount& m, const std::string& path) {
  std::string rel = "/";
  if (m.root == "/") {
    rel = path;
  } else if (path == m.root) {
    rel = "/";
  } else if (path.rfind(m.root + "/", 0) == 0) {
    // With a mount root of "/a", the group "/a/b" becomes "/b". The slash in the test above keeps
    // "/ab" from matching.
    rel = path.substr(m.root.size());
  }
  // A path outside the mount's root (another namespace's view) leaves the
  // mount point itself as the best guess.
  std::string dir = root + m.mount_point;
  if (rel != "/") dir += rel;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The lowest limit along the chain from dir up to the mount point. found
// tells whether any of the directories has the limit file.
std::optional<uint64_t> LowestLimit(const std::string& dir, const std::string& top, const std::string& file, bool v1,
                                    bool* found) {
  std::optional<uint64_t> lowest;
  std::string d = dir;
  for (;;) {
    if (auto text = ReadFile(d + "/" + file)) {
      *found = true;
      std::string v(base::Trim(*text, kBlanks));
      if (v != "max") {
        // An unreadable number or a v1 "no limit" value sets no bound here, yet found stays true
        // because the file exists.
        if (auto n = ParseU64(v); n && !(v1 && *n >= kV1Unlimited)) {
          if (!lowest || *n < *lowest) lowest = *n;
        }
      }
    }
    // The mount point itself has been read by now, so the walk ends without leaving the hierarchy.
    if (d.size() <= top.size()) break;
    size_t slash = d.rfind('/');
    if (slash == std::string::npos || slash < top.size()) break;
    d.resize(slash);
  }
  return lowest;
}

std::string TrimTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<uint64_t> CgroupMemoryLimit(const std::string& root_in) {
  // "/" becomes an empty prefix, so that appending "/proc" doesn't double the slash.
  std::string root = root_in == "/" ? "" : TrimTrailingSlash(root_in);
  auto groups = ReadFile(root + "/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<std::string> v2_path, v1_path;
  for (const auto& line : Split(*groups, '\n')) {
    // For "4:memory:/a:b" the path starts at 1 + 6 + 2 = 9, which keeps "/a:b" whole. The empty
    // piece after the last newline has too few parts and is skipped.
    auto parts = Split(line, ':');
    if (parts.size() < 3) continue;
    // The path may itself hold colons.
    std::string path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[0] == "0" && parts[1].empty()) {
      v2_path = path;
      continue;
    }
    for (const auto& c : Split(parts[1], ',')) {
      if (c == "memory") v1_path = path;
    }
  }
  auto mounts = ReadMounts(root);
  if (v2_path) {
    for (const auto& m : mounts) {
      if (m.fs_type != "cgroup2") continue;
      bool found = false;
      std::string top = TrimTrailingSlash(root + m.mount_point);
      auto limit = LowestLimit(GroupDir(root, m, *v2_path), top, "memory.max", false, &found);
      // Once a limit file was found its answer is final, even if it means "no limit"; v1 is tried
      // only when no v2 mount has the file.
      if (found) return limit;
    }
  }
  if (v1_path) {
    for (const auto& m : mounts) {
      if (m.fs_type != "cgroup") continue;
      bool memory = false;
      for (const auto& o : m.super_options) memory = memory || o == "memory";
      if (!memory) continue;
      bool found = false;
      std::string top = TrimTrailingSlash(root + m.mount_point);
      auto limit = LowestLimit(GroupDir(root, m, *v1_path), top, "memory.limit_in_bytes", true, &found);
      if (found) return limit;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> SystemMemory(const std::string& root_in) {
  std::string root = root_in == "/" ? "" : TrimTrailingSlash(root_in);
  auto text = ReadFile(root + "/proc/meminfo");
  if (!text) return std::nullopt;
  for (const auto& line : Split(*text, '\n')) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::string rest(base::Trim(std::string_view(line).substr(9), kBlanks));
    uint64_t mult = 1;
    // "16384 kB" becomes 16384 * 1024 = 16777216 bytes; a number without the suffix is taken as
    // bytes.
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, " kB") == 0) {
      mult = 1024;
      rest = std::string(base::Trim(std::string_view(rest).substr(0, rest.size() - 3), kBlanks));
    }
    auto n = ParseU64(rest);
    if (!n || *n == 0 || *n > UINT64_MAX / mult) return std::nullopt;
    return *n * mult;
  }
  return std::nullopt;
}

base::Result<std::optional<uint64_t>> MemoryBudget(double ratio, const std::string& root) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(ratio > 0 && ratio <= 1)) {
    return base::Wrap("soft memory limit not set",
                      base::New("memory limit ratio " + base::FormatFloat(ratio) + " is outside (0, 1]"));
  }
  auto total = CgroupMemoryLimit(root);
  if (!total) total = SystemMemory(root);
  // An unknown total is a success with an empty value, not an error; callers have to check both.
  if (!total) return std::optional<uint64_t>();
  // The cast rounds down: 1001 bytes at a ratio of 0.5 give 500.
  return std::optional<uint64_t>(static_cast<uint64_t>(static_cast<double>(*total) * ratio));
}

namespace {
// 0 until SetSoftMemoryLimit is first called. Relaxed ordering is enough for a lone number, but it
// doesn't make other data written before the store visible to a reader.
std::atomic<uint64_t> g_soft_limit{0};
}

void SetSoftMemoryLimit(uint64_t bytes) { g_soft_limit.store(bytes, std::memory_order_relaxed); }
uint64_t SoftMemoryLimit() { return g_soft_limit.load(std::memory_order_relaxed); }

}  // namespace wmagent
