// The replica machine's disks as the host sees them before its first start:
// the virtual-disk files of its IDE drives, read from its first-generation
// definition (replicated from the master, so read as hostile), and the
// offline SYSTEM hive of a mounted volume.
#include <strings.h>

#include <memory>

#include "hyperv_mng/hyperv_guest.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace hyperv_mng_n {
namespace {

bool same_any_case(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool named(const xml_node_c* n, const char* a, const char* b) {
  const char* name = n->name() ? n->name() : "";
  return std::string(name) == a || std::string(name) == b;
}

const char* attribute(const xml_node_c* n, const char* wanted) {
  xml_attr_list_c* attrs = n->attributes();
  for (xml_attr_c* a = attrs ? attrs->first() : nullptr; a; a = attrs->next(nullptr))
    if (a->name() && same_any_case(a->name(), wanted)) return a->value();
  return nullptr;
}

// Every part a name: no empty, "." or ".." part (a drive's "C:" is a part).
bool plain_parts(const std::u16string& path) {
  size_t at = 0;
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') at = 2;  // a share's "\\host"
  for (;;) {
    const size_t end = path.find_first_of(u"\\/", at);
    const std::u16string part = path.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    if (part.empty() || part == u"." || part == u".." || part.find(u'\0') != std::u16string::npos) return false;
    if (end == std::u16string::npos) return true;
    at = end + 1;
  }
}

}  // namespace

bool get_startup_disk(const std::u16string& definition, std::vector<std::u16string>& disks) {
  ZKTR_ENTRY("hyperv_mng_n::get_startup_disk");
  const std::string path = wstring_to_utf8(definition);
  if (path.empty() || !win32::file_system::is_file(definition)) {
    ZKTR_PRINT(TR_ERROR, "XML definition file for VM %s not found on replica.\n", path.c_str());
    return false;
  }
  std::unique_ptr<char[]> text(hyperv_mng_util_c::load_VM_config_in_utf8(path.c_str()));
  if (!text) return false;
  xml_document_c doc;
  if (!doc.load_from_str(text.get(), true, false)) return false;
  const xml_node_c* root = doc.root();
  if (!root || std::string(root->name() ? root->name() : "") != "configuration") {
    ZKTR_PRINT(TR_ERROR, "Unable to load root node from xml.\n");
    return false;
  }
  for (const xml_node_c* l1 = root->first_child_node(); l1; l1 = l1->next_sibling_node()) {
    for (const xml_node_c* c = l1->first_child_node(); c; c = c->next_sibling_node()) {
      const char* element = attribute(c, "ElementName");
      if ((element && same_any_case(element, "SCSI Controller")) || !named(c, "controller0", "controller1")) continue;
      for (const xml_node_c* d = c->first_child_node(); d; d = d->next_sibling_node()) {
        if (!named(d, "drive0", "drive1")) continue;
        std::string type, disk;
        for (const xml_node_c* p = d->first_child_node(); p; p = p->next_sibling_node()) {
          const char* name = p->name() ? p->name() : "";
          if (same_any_case(name, "type")) type = p->text().c_str();
          if (same_any_case(name, "pathname")) disk = p->text().c_str();
        }
        if ((type != "VHD" && type != "VHDX") || disk.empty()) continue;
        const std::u16string wide = utf8_to_wstring(disk);
        if (wide.empty() || wide.size() > max_disk_path_units || !plain_parts(wide)) {
          ZKTR_PRINT(TR_ERROR, "Refused the disk path %s of the definition.\n", disk.c_str());
          continue;
        }
        if (disks.size() >= max_startup_disks) break;
        ZKTR_PRINT(TR_DEBUG, "Find a disk: %s\n", disk.c_str());
        disks.push_back(wide);
      }
    }
  }
  if (!disks.empty()) return true;
  ZKTR_PRINT(TR_ERROR, "No boot disk path found.\n");
  return false;
}

bool get_registry_file(const utl_stream_c& mount_point, utl_stream_c& hive) {
  hive << mount_point.c_str() << "windows/system32/config/system";
  return win32::file_system::path_exists(win32::file_system::make_normalized_path(utf8_to_wstring(hive.c_str())));
}

}  // namespace hyperv_mng_n
