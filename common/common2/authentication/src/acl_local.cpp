// The forms of entries and lists that go through this host's local account
// table (kept apart: they need the table's SID operations).
#include "authentication/acl.h"
#include "utl/serial_data.h"

void ace_c::serialize_with_local_account_name(base_serial_data_c& out) const {
  header.serialize(out);
  out.append_uint(mask);
  out.append_uint(object_flags);
  sid.serialize_with_local_account_name(out);
}

void acl_c::serialize_with_local_account_name(base_serial_data_c& out) const {
  _serialize(out, &ace_c::serialize_with_local_account_name);
}

bool acl_c::replace_SIDs(const array_ct<sid_c>& table) {
  for (size_t i = 0; i < _aces.count(); ++i) _aces.at(i)->sid.replace_SID(table);
  return true;
}
