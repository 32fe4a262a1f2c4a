/*
 * Checks how the memory limit and the budget derived from it are found, by running the lookups
 * against small file trees instead of the machine's own /proc and /sys. A table case names the
 * files to write and the limit expected; the loop builds a Tree from them and hands its root to
 * CgroupMemoryLimit. The budget tests go through MemoryBudget with a group limit, with system
 * memory only, with neither, and with ratios it must refuse. A file left out of a tree is an input
 * too: the lookup has to cope with its absence.
 */
#include "cmd/watchmere-agent/memlimit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace wmagent {
namespace {

namespace fs = std::filesystem;

// A throw-away tree standing in for / with the files a test gives.
class Tree {
 public:
  explicit Tree(const std::map<std::string, std::string>& files) {
    // The process id keeps parallel test processes apart and counter_ keeps trees within one
    // process apart. Clearing the directory first drops leftovers of an earlier process that had
    // the same id.
    root_ = fs::temp_directory_path() / ("memlimit-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    for (const auto& [path, content] : files) {
      // The leading slash has to go: joining an absolute path with operator/ would discard root_
      // and write to the real file system.
      fs::path p = root_ / path.substr(1);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << content;
    }
  }
  ~Tree() { fs::remove_all(root_); }
  std::string Root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

const char* k_meminfo = "MemTotal:        8000000 kB\nMemFree:         100 kB\n";
const char* k_v2_mounts =
    "25 30 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const char* k_v1_mounts =
    "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n";

TEST(CgroupMemoryLimit, V2) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<uint64_t> want;
  };
  // In the parent case b says max but a says 500000, so the ancestors must be consulted as well.
  // In the container case the group path does not lie below the mount root /kubepods/pod1/c1,
  // which leaves the mount point's own memory.max to be read.
  const std::vector<Case> cases = {
      {"own limit",
       {{"/proc/self/cgroup", "0::/agent.slice/agent.service\n"},
        {"/proc/self/mountinfo", k_v2_mounts},
        {"/sys/fs/cgroup/agent.slice/agent.service/memory.max", "1073741824\n"}},
       1073741824},
      {"max means none",
       {{"/proc/self/cgroup", "0::/agent.slice\n"},
        {"/proc/self/mountinfo", k_v2_mounts},
        {"/sys/fs/cgroup/agent.slice/memory.max", "max\n"}},
       std::nullopt},
      {"a parent's lower limit applies",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", k_v2_mounts},
        {"/sys/fs/cgroup/a/memory.max", "500000\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"}},
       500000},
      {"container namespace: group outside the mount root reads the mount point",
       {{"/proc/self/cgroup", "0::/../../kubepods/pod1\n"},
        {"/proc/self/mountinfo", "1 0 0:23 /kubepods/pod1/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory.max", "268435456\n"}},
       268435456},
      {"garbage is no limit",
       {{"/proc/self/cgroup", "0::/x\n"},
        {"/proc/self/mountinfo", k_v2_mounts},
        {"/sys/fs/cgroup/x/memory.max", "lots\n"}},
       std::nullopt},
      {"no cgroup file", {{"/proc/meminfo", k_meminfo}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Tree t(c.files);
    EXPECT_EQ(CgroupMemoryLimit(t.Root()), c.want) << c.name;
  }
}

TEST(CgroupMemoryLimit, V1) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<uint64_t> want;
  };
  // The cpu,cpuacct tree holds a decoy limit of 1, which must lose to the 536870912 of the memory
  // hierarchy. The sentinel 9223372036854771712 is 2^63 - 4096. Where the mount root equals the
  // group path nothing is left to append, so the file sits directly at the mount point.
  const std::vector<Case> cases = {
      {"own limit",
       {{"/proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n1:name=systemd:/docker/abc\n"},
        {"/proc/self/mountinfo", k_v1_mounts},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/memory.limit_in_bytes", "1\n"}},
       536870912},
      {"unlimited sentinel",
       {{"/proc/self/cgroup", "4:memory:/\n"},
        {"/proc/self/mountinfo", k_v1_mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      {"mount root is the group (container view)",
       {{"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "104857600\n"}},
       104857600},
      {"hybrid: v2 has no memory controller, v1 does",
       {{"/proc/self/cgroup", "0::/user.slice\n4:memory:/user.slice\n"},
        {"/proc/self/mountinfo",
         std::string(k_v1_mounts) + "40 25 0:40 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "2048000\n"}},
       2048000},
  };
  for (const auto& c : cases) {
    Tree t(c.files);
    EXPECT_EQ(CgroupMemoryLimit(t.Root()), c.want) << c.name;
  }
}

TEST(MemoryBudget, RatioOfGroupLimitElseSystem) {
  Tree grouped({{"/proc/self/cgroup", "0::/a\n"},
                {"/proc/self/mountinfo", k_v2_mounts},
                {"/sys/fs/cgroup/a/memory.max", "1000000\n"},
                {"/proc/meminfo", k_meminfo}});
  auto r = MemoryBudget(0.9, grouped.Root());
  ASSERT_TRUE(r.Ok());
  // 1000000 * 0.9; the larger MemTotal in the same tree must not be used once a group limit is
  // known.
  EXPECT_EQ(*r, std::optional<uint64_t>(900000));

  Tree unlimited({{"/proc/self/cgroup", "0::/a\n"},
                  {"/proc/self/mountinfo", k_v2_mounts},
                  {"/sys/fs/cgroup/a/memory.max", "max\n"},
                  {"/proc/meminfo", k_meminfo}});
  r = MemoryBudget(0.5, unlimited.Root());
  ASSERT_TRUE(r.Ok());
  // A group set to max falls back to MemTotal, whose kB are units of 1024 bytes: 8000000 * 1024 /
  // 2 = 4096000000.
  EXPECT_EQ(*r, std::optional<uint64_t>(8000000ull * 1024 / 2));

  Tree nothing({});
  r = MemoryBudget(1, nothing.Root());
  ASSERT_TRUE(r.Ok());
  // Knowing neither amount is a success with an empty optional, not an error.
  EXPECT_FALSE(r->has_value());
}

TEST(MemoryBudget, RatioOutOfRange) {
  // NaN is in the list because ordered comparisons with it are false, so a test for "ratio <= 0 or
  // ratio > 1" would let it pass.
  for (double ratio : {0.0, -0.1, 1.01, std::numeric_limits<double>::quiet_NaN()}) {
    auto r = MemoryBudget(ratio, "/nonexistent");
    ASSERT_FALSE(r.Ok()) << ratio;
    EXPECT_NE(r.Error().Text().find("soft memory limit not set"), std::string::npos) << r.Error().Text();
  }
}

}  // namespace
}  // namespace wmagent
