// The crash record: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) a text record (signal, fault address, backtrace) is written to the
// first free name "<prefix>NN.dmp" (NN 00 to 99; all taken: 00 again), mode
// 0600, and the process then dies of the signal. The handler runs on an
// alternate stack and makes async-signal-safe calls only; the "log" directory
// is not created by it.
#pragma once

namespace crash_record_n {

// Installs the handler for the calling thread's stack overflows and the
// process's fatal signals; prefix up to 4,095 bytes.
bool install(const char* prefix);
const char* prefix();
// The record's file name for a prefix and a number (tests).
void file_name(const char* prefix, int number, char* out, unsigned long size);

}  // namespace crash_record_n
