// What the cluster stand-in's calls share across its files: the state read
// and written under the database's lock (with the addresses and events that
// follow a change), and the small helpers of their answers.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/cluster.h"
#include "platform/last_error.h"

namespace plat::clus {

// Runs fn on the state under the lock, writing it back when fn changed it;
// the scripted failure of call on the resource comes first.
uint32_t with_state(const char* call, const std::string& resource, bool change,
                    const std::function<uint32_t(cluster_s&)>& fn);
// Null with the last error e.
template <typename T>
T* fail_null(uint32_t e) {
  set_last_error(e);
  return nullptr;
}
// The name into a caller's buffer of *chars units (its length there);
// ERROR_MORE_DATA when it does not fit with its terminator.
uint32_t copy_name(const std::string& name, char16_t* out, uint32_t* chars);
// Not empty, at most max_field bytes, without tab, line ends or NUL.
bool name_ok(const std::string& s);
// One more event of the database (the oldest beyond notify_keep dropped).
void keep_event(cluster_s& c, uint32_t filter, const std::string& name);

}  // namespace plat::clus
