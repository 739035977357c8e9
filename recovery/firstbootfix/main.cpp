// firstbootfix: installs the drivers a restore left for the restored system's
// first start. No arguments; always exit code 0.
#include "devinject/dr_log.h"
#include "firstbootfix/install_driver.h"

int main() {
  devinject::CDRLog log;
  firstbootfix::CInstallDriver::InstallDriver(&log);
  return 0;
}
