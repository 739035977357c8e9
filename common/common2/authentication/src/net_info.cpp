#include "authentication/net_info.h"

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

bool net_info_c::get_computer_name(plat::computer_name_format_t format, utl_stream_c& name) {
  ZKTR_ENTRY("net_info_c::get_computer_name");
  std::string text;
  if (!plat::get_computer_name_ex(format, &text)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get DNS Domain name (%u)\n", plat::last_error());
    return false;
  }
  // The name is UTF-8 already; a stream that cannot hold it is the conversion failure.
  name.truncate(0);
  name << text.c_str();
  if (name.length() != text.size()) {
    name.truncate(0);
    ZKTR_PRINT(TR_ERROR, "Unable to convert DNS Domain name to UTF8. \n");
    return false;
  }
  return true;
}
