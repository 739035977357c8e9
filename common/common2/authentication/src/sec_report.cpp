#include "sec_report.h"

#include "authentication/security_n.h"
#include "tlog/zktr.h"

void sec_report_call(const char* call) { security_n::print_last_error(call, TR_ERROR); }
