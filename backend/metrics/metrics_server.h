// The /metrics endpoint's interface lives with the public headers (it is
// installed with fix_metrics): fix/metrics.h.
#pragma once

#include "fix/metrics.h"
