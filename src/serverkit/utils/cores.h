#pragma once

namespace serverkit::utils {

// The cores this process may run on: its CPU affinity (taskset, a container's
// cpuset), else the machine's count; at least 1. Threads sized by the machine's count
// alone would only take turns on the cores they are given.
unsigned UsableCores();

}  // namespace serverkit::utils
