// Small helpers the handler files share.
#pragma once
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "transport/z_message.h"
#include "utl/xml_item.h"

namespace rep_comm_exec_n {

// Null for a null parent.
inline xml_item_c* child_named(xml_item_c* parent, const char* name) {
  return parent ? parent->child_named(name) : nullptr;
}

// A new item attached under the data's root ("Gen"); null when it cannot be.
xml_item_c* attach_item(z_data_c& data, const char* name);
// Attaches a detached item under the data's root; deleted when it cannot be.
bool attach_item(z_data_c& data, xml_item_c* item);

// Appends an "entry" item with its "name" and "type" to a listing.
void add_entry(xml_item_c* list, const char* name, const char* type);

// The string list of the request; false when absent.
bool get_string_list(z_data_c& data, const char* name, std::vector<std::string>* out);
bool add_string_list(z_data_c& data, const char* name, const std::vector<std::string>& values);

// The text value; false (and empty) when absent.
bool get_text(z_data_c& data, const char* name, std::string* out);

// The configuration key "EnableAuth" (default true).
bool enable_auth();
// Logs on the user of a "credential" ("user:" and the password encrypted
// under the decrypted "unique_id" of data); null when the log-on failed or
// the credential does not decrypt. Nothing of it is traced.
plat::token_t credential_logon(z_data_c& data, std::string credential);

}  // namespace rep_comm_exec_n
