// The errors a planned system's validation reports, as GetErrorEx gives
// them: embedded instances whose ErrorSource names the object at fault.
#include <cctype>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "utl/xml_document.h"

namespace {

bool re_iequal(const char* a, const char* b) {
  if (!a) a = "";
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// The property's NAME attribute, compared without case.
bool re_named(const xml_node_c* prop, const char* name) {
  xml_attr_list_c* attrs = prop->attributes();
  for (xml_attr_c* a = attrs ? attrs->first() : nullptr; a; a = attrs->next(nullptr))
    if (re_iequal(a->name(), "NAME")) return re_iequal(a->value(), name);
  return false;
}

}  // namespace

bool hyperv_vm_reg_util::read_validation_error(const std::string& text, std::string* source,
                                               std::vector<std::string>* messages) {
  source->clear();
  messages->clear();
  xml_document_c doc;
  if (text.size() > max_error_bytes || !doc.load_from_str(text.c_str(), false, false)) return false;
  const xml_node_c* root = doc.root();
  if (!root) return false;
  for (const xml_node_c* prop = root->first_child_node(); prop; prop = prop->next_sibling_node()) {
    if (!re_iequal(prop->name(), "PROPERTY")) continue;
    if (re_named(prop, "ErrorSource")) {
      if (const xml_node_c* v = prop->first_child_node()) *source = v->text().c_str();
    } else if (re_named(prop, "Message")) {
      for (const xml_node_c* v = prop->first_child_node(); v; v = v->next_sibling_node())
        messages->push_back(v->text().c_str());
    }
  }
  return true;
}

hyperv_vm_reg_util::error_source_e hyperv_vm_reg_util::classify_error_source(const std::string& source) {
  if (source.find("Msvm_EthernetPortAllocationSettingData") != std::string::npos) return source_ethernet;
  if (source.find("Msvm_VirtualSystemSettingData") != std::string::npos) return source_system_setting;
  if (source.find("Msvm_StorageAllocationSettingData") != std::string::npos) return source_storage;
  return source_none;
}
