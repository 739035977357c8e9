// What the service manager and the installer share: the one pause between
// status polls, the name check made before any call, and the stop time-out.
#pragma once
#include <cstdint>

namespace service_wait_n {

// Every poll's wait: a sleep on the one clock, which tests move instead.
void pause_ms(uint32_t ms);
// One tenth of the wait hint, 1 s to 10 s.
uint32_t poll_ms(uint32_t wait_hint);
// Milliseconds of the clock seam (32-bit tick counts wrap as Windows' do).
uint32_t tick_ms();
// Seconds since 1970 of the clock seam.
int64_t now_s();
// False with ERROR_INVALID_NAME for a null or empty name, a path separator or a control character.
bool name_ok(const char* name);
// "StopServiceTimeout" (seconds, 1800 when absent) in milliseconds.
uint32_t stop_timeout_ms();

}  // namespace service_wait_n
