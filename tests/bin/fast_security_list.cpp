// The security-list check with every timing divided by a factor (default
// 10: a 1 s logon wait, a 3 s watch with 0.5 s ticks), for end-to-end tests.
#include <algorithm>
#include <cstdlib>

#include "cmd/test_security_list/driver.h"

int main(int argc, char** argv) {
  const int factor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  fix::DriverTimings t;
  t.logonWait /= factor;
  t.watchTimeout /= factor;
  t.tick /= factor;
  t.gateway = fix::Timings::production().scaledDown(factor);
  return fix::runSecurityListCheck(t);
}
