// A cluster node's answer to HAChangeDNSFlag as the DNS-registration task
// reads it: the answer's XML text as the wire carries it. Only "Result" true
// is success; every other answer comes with a reason, the answer's
// "Message" or the unknown reason's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ha_core/ha_task.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_receiver.h"
#include "utl/message.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c answer;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(z_cmd::ha_change_dns_flag), in, answer)) return 0;
  static const std::string unknown = message_c("EG00346").text();
  std::string why;
  const bool ok = task_modify_DNS_flag_c::read_flag_answer(answer, why);
  if (ok && !why.empty()) std::abort();
  if (!ok && why.empty() && !unknown.empty()) std::abort();
  return 0;
}
