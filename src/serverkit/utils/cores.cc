/*
 * Counts the cores in the calling thread's affinity mask, falling back to the hardware count.
 */
#include "serverkit/utils/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace serverkit::utils {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown; max turns that into 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace serverkit::utils
