// GUIDs of the wrapper library and ids of the shadow-copy stand-in share their
// layout; the requestors pass them across as they are.
#pragma once
#include <cstring>

#include "platform/vss.h"
#include "system_wrappers/guid_text.h"

static_assert(sizeof(GUID) == sizeof(plat::vss::id_s), "a GUID and the stand-in's id share their layout");

inline plat::vss::id_s id_of(const GUID& g) {
  plat::vss::id_s id;
  std::memcpy(&id, &g, sizeof id);
  return id;
}

inline GUID guid_of(const plat::vss::id_s& id) {
  GUID g;
  std::memcpy(&g, &id, sizeof g);
  return g;
}
