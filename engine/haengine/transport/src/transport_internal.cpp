#include "transport_internal.h"

#include <cstring>

#include "utl/message_store.h"
#include "utl/stream.h"

namespace transport_n {

namespace {
// What the store answers for an id it does not hold.
const char* const fallback_id = "EG00347";
}  // namespace

bool store_text(const char* id, utl_stream_c& out) {
  out.truncate(0);
  if (!id || !message_store_c::is_loaded()) return false;
  utl_stream_c text;
  if (!message_store_c::message(id, text)) return false;
  if (strcmp(id, fallback_id) != 0) {
    utl_stream_c fallback;
    if (message_store_c::message(fallback_id, fallback) && fallback == text) return false;
  }
  out << text;
  return true;
}

}  // namespace transport_n
