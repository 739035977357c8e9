// "NATCreateNewConnection" as a NAT host sends it: the command's XML text,
// wrapped as the wire wraps it, handed to the engine's NAT manager. The
// connection it came on has no address, so nothing is ever dialled.
#include <cstdint>
#include <string>

#include "fuzz_host_root.h"
#include "service/rep_nat_man.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("nat_command_fuzz");
  static rep_conn_man_n::rep_nat_man_c* nat = new rep_conn_man_n::rep_nat_man_c;  // no settings: no hosts
  const std::string text(reinterpret_cast<const char*>(data), size);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(114, in, command)) return 0;
  z_command_c* answer = nullptr;
  nat->_on_nat_command(ip_list_c(), command, &answer);
  delete answer;
  return 0;
}
