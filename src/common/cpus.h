// How many CPUs this process may run on: its affinity mask, which `taskset`,
// cgroup cpusets and batch schedulers narrow, rather than the machine's count.
#pragma once

namespace halvane {

// At least 1.
int usable_cpu_count();

}  // namespace halvane
