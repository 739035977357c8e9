// What the wrappers share: handles closed on every way out, the walks of an
// enumeration one 256-character name at a time, and property reads with
// their sizes checked.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/cluster.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace ms_cluster_walk_n {

namespace clus = plat::clus;

template <typename H, bool (*Close)(H)>
struct handle_t {
  H h = nullptr;
  handle_t() = default;
  explicit handle_t(H x) : h(x) {}
  handle_t(const handle_t&) = delete;
  handle_t& operator=(const handle_t&) = delete;
  ~handle_t() {
    if (h) Close(h);
  }
  H release() {
    H x = h;
    h = nullptr;
    return x;
  }
  explicit operator bool() const { return h != nullptr; }
};
using cluster_t = handle_t<clus::HCLUSTER, clus::CloseCluster>;
using group_t = handle_t<clus::HGROUP, clus::CloseClusterGroup>;
using resource_t = handle_t<clus::HRESOURCE, clus::CloseClusterResource>;
using node_t = handle_t<clus::HNODE, clus::CloseClusterNode>;
using network_t = handle_t<clus::HNETWORK, clus::CloseClusterNetwork>;
using nic_t = handle_t<clus::HNETINTERFACE, clus::CloseClusterNetInterface>;

inline constexpr uint32_t walk_chars = 256;

// A name the API's 256-character buffers hold (and not empty).
inline bool fits(const char* name) { return name && *name && std::strlen(name) < walk_chars; }

inline std::u16string wide(const char* s) { return plat::utf8_to_utf16(s ? s : ""); }

// The names of a group's resources; false when the group or its walk does not
// open (the lookups and the share listing both walk groups).
bool group_walk(const char* group, std::vector<std::string>* names, const std::function<void(uint32_t)>& too_long);

// Walks an enumeration from index 0; too_long gets the characters an
// over-long name needs. Ends at ERROR_NO_MORE_ITEMS or another error.
template <typename E, typename Next>
std::vector<std::string> walk(E e, Next next, const std::function<void(uint32_t)>& too_long = {}) {
  std::vector<std::string> out;
  for (uint32_t i = 0;; ++i) {
    char16_t name[walk_chars];
    uint32_t chars = walk_chars, type = 0;
    const uint32_t err = next(e, i, &type, name, &chars);
    if (err == plat::ERROR_MORE_DATA) {
      plat::set_last_error(err);
      if (too_long) too_long(chars);
      continue;
    }
    if (err != plat::ERROR_SUCCESS) break;
    out.push_back(plat::utf16_to_utf8(name));
  }
  return out;
}

// The answer of a property code: a first request of 4 bytes, again with the
// size returned (bounded) on ERROR_MORE_DATA.
template <typename Control>
bool control_bytes(Control control, uint32_t code, std::string* out) {
  std::string buf(4, '\0');
  uint32_t returned = 0;
  uint32_t err = control(code, buf.data(), 4u, &returned);
  if (err == plat::ERROR_MORE_DATA && returned <= (1u << 20)) {
    buf.assign(returned, '\0');
    err = control(code, buf.data(), returned, &returned);
  }
  if (err != plat::ERROR_SUCCESS || returned > buf.size()) return false;
  buf.resize(returned);
  *out = std::move(buf);
  return true;
}

template <typename Control>
bool sz_property(Control control, uint32_t code, const char16_t* name, std::string* value) {
  std::string list;
  std::u16string v;
  if (!control_bytes(control, code, &list) ||
      clus::ResUtilFindSzProperty(list.data(), static_cast<uint32_t>(list.size()), name, &v) != plat::ERROR_SUCCESS)
    return false;
  *value = plat::utf16_to_utf8(v);
  return true;
}

template <typename Control>
bool dword_property(Control control, uint32_t code, const char16_t* name, uint32_t* value) {
  std::string list;
  return control_bytes(control, code, &list) &&
         clus::ResUtilFindDwordProperty(list.data(), static_cast<uint32_t>(list.size()), name, value) ==
             plat::ERROR_SUCCESS;
}

// The name of the group the resource belongs to ("" when the API gives none).
inline std::string resource_group(clus::HRESOURCE r) {
  char16_t name[walk_chars];
  uint32_t chars = walk_chars;
  name[0] = 0;
  clus::GetClusterResourceState(r, nullptr, nullptr, name, &chars);
  return plat::utf16_to_utf8(name);
}

inline auto resource_control(clus::HRESOURCE r) {
  return [r](uint32_t code, void* out, uint32_t size, uint32_t* returned) {
    return clus::ClusterResourceControl(r, nullptr, code, nullptr, 0, out, size, returned);
  };
}

// The names of a group's resources (ms_cluster_lookup.cpp, the shares use it

}  // namespace ms_cluster_walk_n
