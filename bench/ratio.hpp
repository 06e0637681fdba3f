#pragma once
// What every benchmark program shares for its "ratio NAME VALUE goal OP TARGET" lines (the last
// lines it prints; scripts/run-benches runs them all): the seconds per iteration of each run.
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vyn::bench {

// Seconds per iteration of each benchmark by its function name: CPU time (the machine is shared,
// and waiting for a core says nothing about either side) and wall-clock time.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      auto n = static_cast<double>(r.iterations);
      cpu[r.run_name.function_name] = r.cpu_accumulated_time / n;
      real[r.run_name.function_name] = r.real_accumulated_time / n;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu, real;
};

// Seconds of CPU on clock: CLOCK_PROCESS_CPUTIME_ID (every thread) or CLOCK_THREAD_CPUTIME_ID.
inline double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The middle value (the upper one of an even count); v not empty.
inline double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace vyn::bench
