// test_security_list: a scripted check of the market-data session RUZU2.
#include "cmd/test_security_list/driver.h"

int main() {
  return fix::runSecurityListCheck(fix::DriverTimings{}, [] { return fix::NewFIXGateway(); });
}
