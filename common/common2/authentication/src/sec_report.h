// Internal: how the security objects report a failed system call.
#pragma once

// Traces the call's name with the thread's last error and its text at error
// level; the last error is left as it was.
void sec_report_call(const char* call);
