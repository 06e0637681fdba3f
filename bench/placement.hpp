#pragma once
// Where a benchmark's threads run. Left to the scheduler on a small machine, a round trip's two
// sides sometimes share a CPU and sometimes do not, and the same build measures twice as slow
// from one run to the next. A benchmark that compares two round trips gives both the same
// placement: its servers on one CPU, its clients on another.
#include <pthread.h>
#include <sched.h>

#include <optional>
#include <utility>
#include <vector>

namespace vyn::bench {

// The calling thread, and the threads and processes it starts from now on, on that CPU alone.
inline bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The first two CPUs this process may run on, when it may run on two: {clients, servers}.
inline std::optional<std::pair<int, int>> TwoCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

}  // namespace vyn::bench
