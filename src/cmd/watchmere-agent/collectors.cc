/*
 * Exports metrics about the agent's own process, read from a proc file system, and one constant
 * metric with build information. Each collection reads the files afresh, and a value that cannot
 * be found is left out while the others are still reported. The collectors hold only their root
 * path and descriptors, so collecting changes no state in them. registerMetrics adds both to a
 * registry.
 */
#include "cmd/watchmere-agent/collectors.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <limits>
#include <sstream>
#include <vector>

#include "metrics/value.h"
#include "version/version.h"

namespace wmagent {
namespace {

// A file that cannot be opened gives an empty string, which the callers treat like a file without
// the wanted row.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The soft limit of a /proc/<pid>/limits row; +Inf for "unlimited".
std::optional<double> SoftLimit(const std::string& limits, const std::string& row) {
  std::istringstream in(limits);
  std::string line;
  while (std::getline(in, line)) {
    // Matches the row name at the start of the line only. What follows it is split at blanks, so
    // the first word is the soft limit: "Max open files 1024 4096 files" gives 1024.
    if (line.rfind(row, 0) != 0) continue;
    std::istringstream fields(line.substr(row.size()));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::numeric_limits<double>::infinity();
    // stod throws when the column is missing or not a number; the limit then counts as unknown.
    try {
      return std::stod(soft);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

class ProcessCollector : public metrics::Collector {
 public:
  // The descriptors are made once, so Describe and Collect refer to the same ones. The root path
  // is a parameter, which lets the collector read a tree other than the system's.
  explicit ProcessCollector(std::string root) : root_(std::move(root)) {
    auto d = [](const char* name, const char* help) { return metrics::NewDesc(name, help, {}, {}); };
    cpu_ = d("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
    open_fds_ = d("process_open_fds", "Number of open file descriptors.");
    max_fds_ = d("process_max_fds", "Maximum number of open file descriptors.");
    vsize_ = d("process_virtual_memory_bytes", "Virtual memory size in bytes.");
    max_vsize_ = d("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.");
    rss_ = d("process_resident_memory_bytes", "Resident memory size in bytes.");
    start_ = d("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
  }

  void Describe(std::vector<metrics::DescPtr>* out) const override {
    out->insert(out->end(), {cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_});
  }

  void Collect(metrics::MetricSink& sink) const override {
    auto add = [&](const metrics::DescPtr& desc, metrics::ValueType type, double v) {
      // A metric that cannot be built is dropped without affecting the rest of the collection.
      auto m = metrics::NewConstMetric(desc, type, v, {});
      if (m.ok()) sink.Add(**m);
    };
    // The kernel gives CPU and start times in clock ticks and resident memory in pages; these
    // factors turn them into seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::string stat = ReadAll(root_ + "/self/stat");
    // Fields after the parenthesised command name, which may hold blanks.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      // Skips the parenthesis and the blank after it, so the first word is field 3 and field n
      // lands at index n - 3: utime, field 14, is f[11]. The highest index used is 21, hence the
      // size check below.
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
      // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
      if (f.size() > 21) {
        // User plus system time: 250 and 50 ticks at 100 ticks a second make 3 seconds.
        add(cpu_, metrics::ValueType::kCounter, (std::stod(f[11]) + std::stod(f[12])) / ticks);
        add(vsize_, metrics::ValueType::kGauge, std::stod(f[20]));
        add(rss_, metrics::ValueType::kGauge, std::stod(f[21]) * page);
        // The start time counts from boot, so the boot time is added: boot at 1000 and 5000 ticks
        // at 100 a second give 1050. Without a boot time the metric is left out.
        if (auto boot = BootTime()) add(start_, metrics::ValueType::kGauge, *boot + std::stod(f[19]) / ticks);
      }
    }
    if (auto n = OpenFds()) add(open_fds_, metrics::ValueType::kGauge, *n);
    std::string limits = ReadAll(root_ + "/self/limits");
    if (auto v = SoftLimit(limits, "Max open files")) add(max_fds_, metrics::ValueType::kGauge, *v);
    if (auto v = SoftLimit(limits, "Max address space")) {
      // An unlimited address space is reported as a large finite number, whereas unlimited open
      // files stay +Inf.
      add(max_vsize_, metrics::ValueType::kGauge, std::isinf(*v) ? 1.8446744073709552e19 : *v);
    }
  }

 private:
  std::optional<double> BootTime() const {
    std::istringstream in(ReadAll(root_ + "/stat"));
    std::string line;
    while (std::getline(in, line)) {
      // The system-wide stat file has many rows; the blank in the prefix makes sure the whole key
      // matches, and the number starts right after these 6 characters.
      if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return std::nullopt;
  }
  std::optional<double> OpenFds() const {
    DIR* d = opendir((root_ + "/self/fd").c_str());
    if (!d) return std::nullopt;
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Skips the "." and ".." entries; the descriptors themselves are named by their numbers.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
  }

  std::string root_;
  metrics::DescPtr cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_;
};

// The information is in the constant labels, and the value is a fixed 1.
class BuildInfoCollector : public metrics::Collector {
 public:
  BuildInfoCollector()
      : desc_(metrics::NewDesc("go_build_info", "Build information about the main Go module.", {},
                               {{"path", "watchmere-agent"}, {"version", version::Short()}, {"checksum", ""}})) {}
  void Describe(std::vector<metrics::DescPtr>* out) const override { out->push_back(desc_); }
  void Collect(metrics::MetricSink& sink) const override {
    auto m = metrics::NewConstMetric(desc_, metrics::ValueType::kGauge, 1, {});
    if (m.ok()) sink.Add(**m);
  }

 private:
  metrics::DescPtr desc_;
};

}  // namespace

metrics::CollectorPtr NewProcessCollector(std::string proc_root) {
  return std::make_shared<ProcessCollector>(std::move(proc_root));
}

metrics::CollectorPtr NewBuildInfoCollector() { return std::make_shared<BuildInfoCollector>(); }

base::Error registerMetrics(metrics::Registerer& registerer) {
  // The first failure ends the registration, so the process collector is not added when the build
  // information is refused.
  if (auto err = registerer.Register(NewBuildInfoCollector())) return err;
  return registerer.Register(NewProcessCollector());
}

}  // namespace wmagent
