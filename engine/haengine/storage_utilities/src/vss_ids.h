// GUIDs of the wrapper library and ids of the shadow-copy stand-in share their
// layout; the requestors pass them across as they are.
#pragma once
#include <cstring>
#include <type_traits>

#include "platform/vss.h"
#include "system_wrappers/guid_text.h"

static_assert(sizeof(GUID) == sizeof(plat::vss::id_s), "a GUID and the stand-in's id share their layout");
static_assert(std::is_trivially_copyable_v<GUID> && std::is_trivially_copyable_v<plat::vss::id_s>);

inline plat::vss::id_s id_of(const GUID& g) {
  plat::vss::id_s id;
  // Trivially copyable; only the default member initialisers make gcc call them non-trivial.
  std::memcpy(static_cast<void*>(&id), &g, sizeof id);
  return id;
}

inline GUID guid_of(const plat::vss::id_s& id) {
  GUID g;
  std::memcpy(static_cast<void*>(&g), &id, sizeof g);
  return g;
}
