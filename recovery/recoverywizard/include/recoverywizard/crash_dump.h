// The wizard's crash dump: when the process dies of a fault signal (SEGV,
// BUS, FPE, ILL, ABRT) a short text dump (the signal, the faulting address,
// the process and thread, the stack's return addresses) is written to the
// file, from the signal handler itself, and the signal then takes its normal
// course. The file's host path is settled when the handler is installed.
#pragma once
#include <string>

namespace wizard {

// Installs the handler for every fault signal; false when the path has no
// host file (nothing installed).
bool install_crash_dump(const std::u16string& windows_path);

}  // namespace wizard
