// A P2V disk information document from another engine or the management
// side: any text reads without harm, and a record that read writes a
// document that reads back to the same disks, volumes and extents.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "executor/p2v_layout_xml.h"
#include "full_system/p2v_common_def.h"
#include "utl/xml_tree.h"

namespace {

bool read(const std::string& text, p2v::p2v_disks_info& info, std::u16string& snapshot) {
  xml_tree_c doc;
  return doc.load_from_str(text.c_str()) && doc.root() && p2v_layout_xml::read_p2v_disk_info(doc.root(), info, snapshot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  p2v::p2v_disks_info info;
  std::u16string snapshot;
  if (!read(text.c_str(), info, snapshot)) return 0;
  auto* root = new xml_item_c("disks_info");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  doc.set_encoding("UTF-8");
  p2v_layout_xml::save_p2v_disk_info(root, info, u"");
  p2v::p2v_disks_info back;
  std::u16string none;
  if (!read(p2v_layout_xml::render(doc), back, none)) std::abort();
  const auto& a = info._vsys_info.disks;
  const auto& b = back._vsys_info.disks;
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].volume_info.size() != b[i].volume_info.size() || a[i].extent_info.size() != b[i].extent_info.size() ||
        a[i].partition_info.size() != b[i].partition_info.size() || a[i].mbr != b[i].mbr ||
        a[i].partition != b[i].partition || a[i].disk_size != b[i].disk_size)
      std::abort();
  return 0;
}
