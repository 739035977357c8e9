// Any 528 bytes in the channel's block, as either side receives them: the
// copy stays inside the message whatever Value says, the string read is
// ended and holds no null, and writing the message back gives the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devinject/shmem.h"
#include "fuzz_host_root.h"
#include "named_event/named_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static devinject::CShMem* channel = [] {
    fuzz_host_root("devinject_shmem_msg_fuzz");
    auto* c = new devinject::CShMem(u"Global\\InjectDriverShMem", nullptr);
    if (c->CreateShmem() != 0) std::abort();
    return c;
  }();
  static plat::named_section_c peer;
  if (!peer.is_open() && !peer.open_existing("Global\\InjectDriverShMem", devinject::shmem_msg_size)) std::abort();
  auto* block = static_cast<uint8_t*>(peer.data());
  std::memset(block, 0, devinject::shmem_msg_size);
  std::memcpy(block, data, std::min(size, devinject::shmem_msg_size));
  struct guarded_s {
    devinject::_SHMEM_MSG msg;
    uint8_t after[64];
  } g;
  std::memset(g.after, 0xA5, sizeof g.after);
  if (channel->ReadShmem(&g.msg) != 0) std::abort();
  for (uint8_t b : g.after)
    if (b != 0xA5) std::abort();
  uint32_t cmd = 0, value = 0;
  std::memcpy(&cmd, block, 4);
  std::memcpy(&value, block + 4, 4);
  if (g.msg.Cmd != cmd || g.msg.Value != value) std::abort();
  const std::u16string text = devinject::shmem_msg_string(g.msg);
  if (text.size() > devinject::shmem_data_size / 2 || text.find(u'\0') != std::u16string::npos) std::abort();
  const size_t copied = std::min<size_t>(value, devinject::shmem_data_size);
  if (std::memcmp(g.msg.Data, block + 8, copied) != 0) std::abort();
  std::memset(block, 0xEE, devinject::shmem_msg_size);
  if (channel->WriteShmem(&g.msg) != 0) std::abort();
  if (std::memcmp(block + 8, g.msg.Data, copied) != 0) std::abort();
  for (size_t i = 8 + copied; i < devinject::shmem_msg_size; ++i)
    if (block[i] != 0xEE) std::abort();
  return 0;
}
