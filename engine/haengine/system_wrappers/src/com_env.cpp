#include "system_wrappers/com_env.h"

#include "tlog/zktr.h"

com_env::com_env() {
  ZKTR_ENTRY("com_env::com_env");
  _failed = false;
}

bool com_env_ready() {
  static com_env env;
  return !env.failed();
}
