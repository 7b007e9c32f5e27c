/*
 * Restricts a thread to one CPU by giving it an affinity mask holding that CPU alone, and reports
 * failures as a Result.
 */
#include "fix/base/affinity.h"

#include <sched.h>

#include "fix/base/system_error.h"

namespace fix {

Result<void> pinThreadToCPU(pthread_t thread, int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return fail("CPU {} out of range", cpu);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // The pthread call returns its error number instead of setting errno, so rc is passed on.
  if (int rc = pthread_setaffinity_np(thread, sizeof set, &set); rc != 0) {
    return fail(systemError("pthread_setaffinity_np", rc, ErrnoStyle::kFile));
  }
  return {};
}

}  // namespace fix
