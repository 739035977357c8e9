#include "sec_report.h"

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

void sec_report_call(const char* call) {
  ZKTR_ENTRY("sec_report_call");
  plat::last_error_keeper_c keep;
  const uint32_t code = plat::last_error();
  ZKTR_PRINT_NL(TR_ERROR, "%s (0x%x) %s", call ? call : "", code, plat::win_error_text(code).c_str());
}
