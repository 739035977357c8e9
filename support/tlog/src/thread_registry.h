// The one place where the trace library asks the thread registry about the
// calling thread.
#pragma once
#include <cstdint>

namespace tlog_registry_n {

// For a registered caller: its system thread id, registry text and
// application id (any pointer may be null); false for an unregistered caller.
bool current_thread(uint32_t* thread_id, const char** text, uint32_t* appl_id);

}  // namespace tlog_registry_n
