// The status of the host's long-running processes: one named int value per
// kind of process (the SharePoint auto-configuration writes the number of its
// current step under "SharePoint configuration"), read by
// "QueryProcessStatus". One tree per process, guarded by its own lock; each
// call holds the lock for its one read or write only.
//
//   process_status_data::set("SharePoint configuration", 3);
//   int step = 0;
//   if (process_status_data::get("SharePoint configuration", &step)) ...
#pragma once
#include <cstdint>

namespace process_status_data {

void set(const char* name, int32_t value);
// False when no value of that name was ever written.
bool get(const char* name, int32_t* value);
// Forgets every value (tests).
void clear();

}  // namespace process_status_data
