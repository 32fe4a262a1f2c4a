/*
 * Gathers from a private Registry holding the standard collectors and checks the values against
 * what the test process can know about itself. Find picks a family by name from the gathered
 * vector, and the tests build their checks on it. The samples are snapshots, so a change in the
 * process shows only after another Gather.
 */
#include "metrics/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "metrics/registry.h"
#include "metrics/text.h"

namespace metrics {
namespace {

const model::MetricFamily* Find(const std::vector<model::MetricFamily>& fams, const std::string& name) {
  // The pointer reaches into fams, so a later Gather into the same vector leaves it stale.
  for (const auto& f : fams)
    if (f.name == name) return &f;
  return nullptr;
}

TEST(StandardCollectors, ReportTheProcess) {
  Registry reg;
  reg.MustRegister(NewProcessCollector(), NewBuildInfoCollector("watchmere-agent", "v1.2.3", "abc"),
                   NewRuntimeCollector());
  std::vector<model::MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(&fams));

  // Captures fams by reference, so the same call reads the new sample after a second Gather. A
  // missing family fails the test and gives -1, which the range checks on it refuse too.
  auto value = [&](const std::string& name) {
    const auto* f = Find(fams, name);
    EXPECT_NE(f, nullptr) << name;
    if (!f) return -1.0;
    const auto& m = f->metrics.at(0);
    return m.counter ? *m.counter : *m.gauge;
  };
  EXPECT_EQ(Find(fams, "process_cpu_seconds_total")->type, model::MetricType::kCounter);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // 1 << 20 is 1048576 bytes, a floor that a running test binary clears easily.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_virtual_memory_max_bytes"), 0);
  EXPECT_GT(value("process_max_fds"), 0);
  EXPECT_GE(value("process_threads"), 1);

  // Opening a file shows in the count.
  double before = value("process_open_fds");
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(reg.Gather(&fams));
  EXPECT_EQ(value("process_open_fds"), before + 1);
  close(fd);

  // The start time must lie within the last hour, with one second of slack upwards for rounding.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);

  const auto* info = Find(fams, "build_info");
  ASSERT_NE(info, nullptr);
  std::string text;
  ASSERT_FALSE(WriteFamilyText(*info, &text));
  EXPECT_EQ(text,
            "# HELP build_info Build information about the main program.\n"
            "# TYPE build_info gauge\n"
            "build_info{path=\"watchmere-agent\",revision=\"abc\",version=\"v1.2.3\"} 1\n");
}

TEST(StandardCollectors, Namespace) {
  Registry reg;
  reg.MustRegister(NewProcessCollector("wm"));
  std::vector<model::MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(&fams));
  EXPECT_NE(Find(fams, "wm_process_open_fds"), nullptr);
}

}  // namespace
}  // namespace metrics
