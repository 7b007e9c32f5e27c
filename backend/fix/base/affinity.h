// Pinning a thread to one CPU, for the threads a desk places on cores of
// their own (a busy-polling reader, the log writer).
#pragma once

#include <pthread.h>

#include "fix/base/fail.h"

namespace fix {

// Runs `thread` on `cpu` only from now on. Fails with "CPU %d out of range"
// for a number no cpu_set_t holds, and with the system's reason otherwise
// (e.g. a CPU the machine does not have).
Result<void> pinThreadToCPU(pthread_t thread, int cpu);

}  // namespace fix
