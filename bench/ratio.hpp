#pragma once
// What every benchmark program shares for its "ratio NAME VALUE goal OP TARGET" lines (the last
// lines it prints; scripts/run-benches runs them all): the seconds per iteration of each run.
#include <time.h>

#include <algorithm>
#include <cstdio>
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

// The ratio line num / den of two benchmarks' CPU times, after an info line with their
// wall-clock ratio; nothing when either did not run. Where the baseline is the numerator the
// figure is the share of the baseline's speed reached.
inline void PrintRatio(const TimesReporter& rep, const char* name, const std::string& num, const std::string& den,
                       const char* op, double target) {
  auto a = rep.cpu.find(num), b = rep.cpu.find(den);
  if (a == rep.cpu.end() || b == rep.cpu.end() || b->second == 0) return;
  std::printf("info %s on wall-clock time: %.3f\n", name, rep.real.at(num) / rep.real.at(den));
  std::printf("ratio %s %.3f goal %s %g\n", name, a->second / b->second, op, target);
}

}  // namespace vyn::bench
