// The Exchange configuration migration on this server.
#include "application_services/db_service_mng.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

bool db_service_mng_c::config_migration_exchange(xml_tree_c&, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::config_migration_exchange");
  message_c m("SF00172");
  messages.append(m.text(), as_data(no_value));
  return false;
}
