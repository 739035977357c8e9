// A CRM database's connection string as the registry holds it: any text.
// The two values come out or the string is refused, without a crash; values
// found are parts of the text, trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application_db/crm_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string server, database, first;
  const bool last_ok = crm_connection_values(text, &server, &database);
  // The first "Data Source" instead of the last changes nothing of the catalog.
  std::string catalog;
  crm_connection_values(text, &first, &catalog, true);
  if (catalog != database) std::abort();
  if (!last_ok) return 0;
  for (const std::string* v : {&server, &database, &first}) {
    if (v->size() > text.size() || (!v->empty() && text.find(*v) == std::string_view::npos)) std::abort();
    if (!v->empty() && (v->front() == ' ' || v->back() == ' ' || v->find(';') != std::string::npos ||
                        v->find('=') != std::string::npos))
      std::abort();
  }
  return 0;
}
