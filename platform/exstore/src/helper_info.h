// What the helper program does on the directory and the store state: the
// server's information file, the stores of a request, their mounting, the
// configuration document.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exstore::helper {

struct store_state_s {
  std::string dn, name;
  bool public_store = false;
  int32_t status = 0;  // 0 mounted (exstore.h)
};

// The "Exchange_server_information" document of the server; public stores
// left out when exclude_public.
bool info_xml(const std::string& server, bool exclude_public, std::string* xml, std::string* why);
// The stores of the server's storage groups (of the one named group only),
// mailbox stores first within a group.
bool server_stores(const std::string& server, const std::string* group, bool exclude_public,
                   std::vector<store_state_s>* out, std::string* why);
bool mount_stores(const std::vector<store_state_s>& stores, bool mount, std::string* why);
// Both stores exist by name on their servers.
bool adjust_db(const std::string& source, const std::string& source_name, const std::string& target,
               const std::string& target_name, bool public_store, std::string* why);
// The migration document in path applied to the server's stores (a store to
// remove is dismounted), then written back as the result.
bool apply_config(const std::string& server, const std::string& path, std::string* why);
// The replica lists below the public-folder root rewritten from the source's
// public store to the target's (exstore/helper.h); the folders rewritten in
// fixed_urls.
bool repair_pf(const std::string& root, const std::string& source, const std::string& target,
               std::vector<std::string>* fixed_urls, std::string* why);

// A regular file of at most limit bytes, not through a link.
bool read_plain_file(const std::string& path, size_t limit, std::string* out);
// A new owner-only file beside path, renamed over it.
bool write_own_file(const std::string& path, const std::string& text);

}  // namespace exstore::helper
