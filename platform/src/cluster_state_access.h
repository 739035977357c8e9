// What the cluster stand-in's calls share across its files: the state read
// and written under the database's lock (with the addresses and events that
// follow a change), and the small helpers of their answers.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The text of the state file and of the script: tab-separated fields.
std::vector<std::string> split_tabs(std::string_view line);
// Decimal or 0x, 32 bits; false for anything else.
bool number_field(const std::string& text, uint32_t* out);
bool seq_field(const std::string& text, uint64_t* out);
// Names compare without case, as the cluster's do.
bool same_name(std::string_view a, std::string_view b);
template <typename T>
T* find_named(std::vector<T>& items, std::string_view name) {
  for (auto& i : items)
    if (same_name(i.name, name)) return &i;
  return nullptr;
}
inline resource_s* find_resource(cluster_s& c, std::string_view name) { return find_named(c.resources, name); }
// The state file as a link may name it: replacing the link's target keeps
// every node's view one file.
std::string state_path();
bool read_text(const std::string& path, std::string* text);
// Readers see the old text or the new one whole (a rename), not synced.
bool replace_file(const std::string& path, const std::string& text);
// Little-endian words and CLUSPROP_SZ entries of a property list.
void put_word(std::string& out, uint32_t v);
void put_sz(std::string& out, uint32_t syntax, const std::u16string& text);

}  // namespace plat::clus
