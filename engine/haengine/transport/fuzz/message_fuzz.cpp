// Engine messages as a peer sends them: the wire record of a command (any command
// type), the description of a file message (any file kind), and the XML text inside them.
// The first byte picks the form, the second the type or kind; the rest is the record.
#include <cstdint>
#include <string>

#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t form = data[0] % 3;
  const uint32_t type = data[1];
  data += 2;
  size -= 2;
  if (form == 0) {
    base_serial_data_c in(data, size);
    z_command_c command;
    if (z_receiver_c::_create_command_instance(type, in, command)) {
      base_serial_data_c out;
      command._serialize(out);
    }
  } else if (form == 1) {
    base_serial_data_c in(data, size);
    in.rewind();
    z_file_c file;
    z_receiver_c::_unserialize_file_instance(type, in, file);
  } else {
    // The record's XML text alone, wrapped as the wire wraps it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    base_serial_data_c in;
    in.append_string(text.c_str());
    in.rewind();
    z_command_c command;
    z_receiver_c::_create_command_instance(type, in, command);
    in.rewind();
    z_file_c file;
    z_receiver_c::_unserialize_file_instance(type, in, file);
  }
  return 0;
}
