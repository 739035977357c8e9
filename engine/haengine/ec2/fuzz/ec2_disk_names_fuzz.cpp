// The disk names the EC2 machines classify (snapshot lists with commas,
// prefixes, empty parts) and the mapping file they look them up in, as a
// damaged scenario folder may hold it: text before the first NUL is the name,
// the rest the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/ec2_snapshot_volume.h"
#include "ec2/ec2_vm_impl.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::u16string name = plat::utf8_to_utf16(input.substr(0, nul));
  const std::vector<std::u16string> ids = ec2_split_snapshot_ids(name);
  std::u16string joined, kept;
  for (const std::u16string& id : ids) {
    if (id.empty() || id.find(u',') != std::u16string::npos) std::abort();
    joined += (joined.empty() ? u"" : u",") + id;
  }
  for (char16_t c : name)
    if (c != u',' || (!kept.empty() && kept.back() != u',')) kept += c;
  if (!kept.empty() && kept.back() == u',') kept.pop_back();
  if (joined != kept) std::abort();
  if (ec2_is_snapshot_name(name) != (name.find(u"snap-") != std::u16string::npos)) std::abort();

  // The mapping as the machines load it: bounded, all or nothing; each id
  // finds at most the first record of it.
  ec2_snapshot_volume_info info;
  if (!info.read(nul == std::string::npos ? std::string() : input.substr(nul + 1)) && !info.records.empty())
    std::abort();
  for (const std::u16string& id : ids)
    for (const ec2_snapshot_volume_record& r : info.records)
      if (r.snapshot_id == id) {
        if (r.volume_id.size() * 2 > input.size()) std::abort();
        break;
      }
  return 0;
}
