// The security-list check with every timing divided by ten, for end-to-end
// tests: a 1 s logon wait, a 3 s watch with 0.5 s ticks.
#include "cmd/test_security_list/driver.h"

int main() {
  fix::DriverTimings t;
  t.logonWait /= 10;
  t.watchTimeout /= 10;
  t.tick /= 10;
  t.gateway = fix::Timings::production().scaledDown(10);
  return fix::runSecurityListCheck(t);
}
