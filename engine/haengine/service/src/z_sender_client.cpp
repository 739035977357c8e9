#include "service/z_sender_client.h"

#include <strings.h>

#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/utl_n.h"

namespace z_sender_n {

int32_t command_type(const char* name) {
  if (!name) return -1;
  for (int32_t t = 0; t < z_command_count; ++t)
    if (const char* n = z_command_c::name_by_type(t); n && strcasecmp(n, name) == 0) return t;
  return -1;
}

result_t send_named_command(const char* ip, uint16_t port, z_connect_data_c& cd, const char* name,
                            const std::vector<std::pair<std::string, std::string>>& values, std::string& out) {
  const int32_t type = command_type(name);
  if (type < 0) {
    out = std::string("Failed: unknown command ") + (name ? name : "");
    return unknown_command;
  }
  if (!utl_n::is_valid_ip_string(ip)) {
    out = std::string("Failed: bad address ") + (ip ? ip : "");
    return failed;
  }
  z_sender_c sender(0, cd.prod, 0);
  const int32_t rc = sender.connect(utl_n::string_to_ip(ip), port, cd, nullptr, nullptr, true, true);
  if (rc != zknet_ok) {
    if (cd.response.length()) {
      out = std::string("Refused: ") + cd.response.c_str();
      return refused;
    }
    out = std::string("Failed: ") + zknet_n::status_text(rc) + " (" + std::to_string(rc) + ")";
    return failed;
  }
  z_command_c command(type, 'R', cd.host_id);
  for (const auto& [key, value] : values) command.data()->add_generic_value(key.c_str(), value.c_str());
  z_command_c answer;
  const int32_t sent = sender.send_command_sync(command, &answer);
  if (sent != zknet_ok) {
    out = std::string("Failed: ") + zknet_n::status_text(sent) + " (" + std::to_string(sent) + ")";
    return failed;
  }
  utl_stream_c xml;
  answer.data()->save_to_stream(xml, false);
  out = std::string("Answer ") + std::to_string(sent) + "\n" + xml.c_str();
  return answered;
}

}  // namespace z_sender_n
