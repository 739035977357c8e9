// What an IIS scenario's replica deletes from its local IIS before it applies
// the master's configuration: the sites and application pools that the last
// applied state protected and the new one no longer has, and their deletion
// through ADSI. The ids come from the master's "meta.xml": a site id must be
// "/LM/<known service>/<number>" and a pool id "/LM/W3SVC/AppPools/<name>"
// (prefix in any case, a name without "/"); anything else is deleted nowhere.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

class iis_meta_stat_c;

namespace iis_meta_n {

// The text in UTF-16 (the engine's texts are UTF-8) into buffer of capacity
// characters with its terminator; null for a null pointer or a text that does
// not fit.
char16_t* multibyte_to_wide_cp(const char* text, char16_t* buffer, size_t capacity);

// Sites and pools checked in the old state whose ids the new state's lists
// lack, but those in skip. Always true.
bool get_objects_to_be_deleted(iis_meta_stat_c& old_state, iis_meta_stat_c& new_state,
                               std::vector<std::string>& sites, std::vector<std::string>& pools,
                               const std::vector<std::string>& skip);

// The container path below "IIS://LocalHost/", the class and the child name of
// a site id; false for an id that is not a site's.
bool site_deletion_parts(const std::string& id, std::string* service, std::string* cls, std::string* name);
// The pool's name below "/LM/W3SVC/AppPools/"; false for an id that is not a pool's.
bool pool_deletion_name(const std::string& id, std::string* name);

// In order; the first site that cannot be deleted ends the list (false).
bool delete_sites(const std::vector<std::string>& sites);
// Each pool that can be; false only when the pools' container cannot be bound.
bool delete_pools(const std::vector<std::string>& pools);

}  // namespace iis_meta_n
