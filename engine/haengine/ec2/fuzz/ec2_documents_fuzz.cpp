// A volume or snapshot document as the provider hands it to the repository:
// whatever it holds, what is read comes from it and no more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/ec2_repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string state, instance;
  if (ec2_read_volume_state(text, "vol-1", &state, &instance) && state.size() + instance.size() > text.size())
    std::abort();
  state.clear();
  uint32_t gib = 0;
  if (ec2_read_snapshot_state(text, "snap-1", &state, &gib) && state.size() > text.size()) std::abort();
  return 0;
}
