// The stand-in of the maker's VSS provider that consistency bookmarks go
// through, registered with the host's VSS stand-in under
// plat::vss::bookmark_provider_id(). A set is a bookmark's when the
// requestor's event "Global\UL_ZicqpbwnBsnclqumz_Gktdn" exists as its volumes
// are added; while such a set is committed the provider sets "Global\{SET}",
// waits for "Global\{SET}_DONE" (bounded) and goes on with the copies. With
// "bookmark_provider_silent_ms = <ms>" in "<host root>/vss/settings.cfg" it
// never signals: it holds the commit that long on the installed clock and
// then appends "BookmarkDoneWhileSilent" to "vss/calls.log" when the done
// event was set meanwhile.
#pragma once
#include <cstdint>

#include "platform/vss.h"

namespace plat {

inline constexpr const char* bookmark_requestor_event = "Global\\UL_ZicqpbwnBsnclqumz_Gktdn";

// Registers the provider for this process (again: replaces it). done_limit_ms
// bounds its wait for the done event.
void register_vss_bookmark_provider(uint32_t done_limit_ms = 120000);
void unregister_vss_bookmark_provider();

}  // namespace plat
