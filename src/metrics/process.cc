/*
 * Reports on the running process from /proc and system limits, read afresh at each collection. The
 * two collector classes keep only descriptors and share the helpers that split and convert the
 * fields of /proc/self/stat. A value that cannot be read is left out rather than reported as zero.
 * Build information works differently: it is an ordinary gauge whose labels carry the content.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "metrics/value.h"

namespace metrics {

namespace {

// A file that cannot be opened gives an empty string, which the parsers below treat as missing
// data.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/self/stat after the command name: [0] is the state
// (field 3 of proc(5)).
std::vector<std::string> StatFields() {
  std::string stat = ReadFile("/proc/self/stat");
  // The command name stands in parentheses and may itself contain spaces or ")", so the last one
  // marks its end: "7 (a) b) S 1" leaves "S 1".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

bool ToDouble(const std::vector<std::string>& fields, size_t proc_field, double* out) {
  // Field numbers follow proc(5), and the first two are not in the list, so field 14 is at index
  // 11. A number below 3 wraps to a huge index and is refused by the next line.
  size_t i = proc_field - 3;
  if (i >= fields.size()) return false;
  // stod throws on text that is not a number or is out of range. Catching it here costs one metric
  // instead of the whole collection.
  try {
    *out = std::stod(fields[i]);
    return true;
  } catch (...) {
    return false;
  }
}

bool BootTime(double* out) {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") return static_cast<bool>(in >> *out);
    // Skips the rest of the line, so that only the first word of each line is compared with the
    // key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return false;
}

double Limit(int resource, bool* ok) {
  rlimit rl{};
  *ok = getrlimit(resource, &rl) == 0;
  // An unlimited soft limit is reported as a very large finite number. The result is meaningful
  // only when ok was set to true.
  if (rl.rlim_cur == RLIM_INFINITY) return 18446744073709551615.0;
  return static_cast<double>(rl.rlim_cur);
}

bool OpenFds(double* out) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The directory's own "." and ".." entries are not descriptors.
    if (name != "." && name != "..") ++n;
  }
  closedir(dir);
  *out = n;
  return true;
}

class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(const std::string& ns) {
    // The namespace is put in front when given: "app" yields app_process_open_fds, and an empty
    // one leaves the name as it is.
    auto desc = [&](const char* name, const char* help) { return NewDesc(BuildFQName(ns, "", name), help, {}, {}); };
    cpu_ = desc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
    open_fds_ = desc("process_open_fds", "Number of open file descriptors.");
    max_fds_ = desc("process_max_fds", "Maximum number of open file descriptors.");
    vsize_ = desc("process_virtual_memory_bytes", "Virtual memory size in bytes.");
    max_vsize_ = desc("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.");
    rss_ = desc("process_resident_memory_bytes", "Resident memory size in bytes.");
    start_time_ = desc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
  }

  void Describe(std::vector<DescPtr>* out) const override {
    out->insert(out->end(), {cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_});
  }

  void Collect(MetricSink& sink) const override {
    auto emit = [&](const DescPtr& d, ValueType t, double v) {
      auto m = NewConstMetric(d, t, v, {});
      // A namespace that makes an invalid metric name leaves an error in the descriptor; the
      // metric is then skipped here without a message.
      if (m.Ok()) sink.Add(**m);
    };
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    auto fields = StatFields();
    double utime, stime, start, vsize, rss, btime;
    if (ToDouble(fields, 14, &utime) && ToDouble(fields, 15, &stime) && ticks > 0) {
      // CPU times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3
      // seconds. The check on ticks also covers sysconf returning -1.
      emit(cpu_, ValueType::kCounter, (utime + stime) / ticks);
    }
    if (ToDouble(fields, 23, &vsize)) emit(vsize_, ValueType::kGauge, vsize);
    // Resident size is given in pages, unlike the virtual size above, which is already in bytes:
    // 1000 pages of 4096 make 4096000.
    if (ToDouble(fields, 24, &rss)) emit(rss_, ValueType::kGauge, rss * page);
    if (ToDouble(fields, 22, &start) && BootTime(&btime) && ticks > 0) {
      // The start is counted in ticks since boot, so the boot time has to be added: boot at 1000
      // and 500 ticks at 100 per second give 1005.
      emit(start_time_, ValueType::kGauge, btime + start / ticks);
    }
    double fds;
    if (OpenFds(&fds)) emit(open_fds_, ValueType::kGauge, fds);
    bool ok;
    double v = Limit(RLIMIT_NOFILE, &ok);
    if (ok) emit(max_fds_, ValueType::kGauge, v);
    v = Limit(RLIMIT_AS, &ok);
    if (ok) emit(max_vsize_, ValueType::kGauge, v);
  }

 private:
  DescPtr cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_;
};

// Reports the thread count, field 20 of the stat line, and emits nothing when that cannot be read.
class RuntimeCollector : public Collector {
 public:
  RuntimeCollector() : threads_(NewDesc("process_threads", "Number of OS threads in the process.", {}, {})) {}
  void Describe(std::vector<DescPtr>* out) const override { out->push_back(threads_); }
  void Collect(MetricSink& sink) const override {
    double n;
    if (!ToDouble(StatFields(), 20, &n)) return;
    auto m = NewConstMetric(threads_, ValueType::kGauge, n, {});
    if (m.Ok()) sink.Add(**m);
  }

 private:
  DescPtr threads_;
};

}  // namespace

CollectorPtr NewProcessCollector(const std::string& ns) { return std::make_shared<ProcessCollector>(ns); }

// The information is in the constant labels and the value is fixed at 1. A label value that is not
// valid UTF-8 leaves an error in the descriptor, which surfaces at registration and not here.
CollectorPtr NewBuildInfoCollector(const std::string& path, const std::string& version, const std::string& revision) {
  auto g = NewGauge({.name = "build_info",
                     .help = "Build information about the main program.",
                     .const_labels = {{"path", path}, {"version", version}, {"revision", revision}}});
  g->Set(1);
  return g;
}

CollectorPtr NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace metrics
