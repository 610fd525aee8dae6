/*
 * Checks that usable_cpu_count() matches the scheduler's affinity mask, first as inherited, then
 * narrowed to one CPU in a forked child.
 */
#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvane {
namespace {

// The count follows the affinity mask, as `taskset -c 0,1` sets it.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(usable_cpu_count(), CPU_COUNT(&all));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    // Narrowing in the child leaves the test process's own mask alone; _exit reports the result
    // without running the inherited exit handlers.
    _exit(sched_setaffinity(0, sizeof(one), &one) == 0 && usable_cpu_count() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace halvane
