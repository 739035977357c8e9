// An instance's block-device text as EC2's answer may carry it: every entry
// kept has its four parts taken from the text, nothing beyond it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/ec2_instance_props.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<block_device_s> devices = parse_block_devices(text);
  if (devices.size() > text.size() / 3 + 1) std::abort();
  for (const block_device_s& d : devices)
    if (d.device.size() + d.volume_id.size() + d.status.size() + d.attach_time.size() > text.size()) std::abort();
  return 0;
}
