#include "application_services/ha_records.h"

#include <string>

#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

bool ha_element_record_c::save_to_xml(xml_item_c* parent) {
  if (!parent) return false;
  auto* item = new xml_item_c(_element);
  if (!_write(item) || !xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  return true;
}

bool ha_element_record_c::read_from_xml(xml_item_c* start) {
  xml_item_c* item = xml_tree_find(start, _element, true);
  return item && _read(item);
}

// ----- gathering: none of the records reads its application yet

namespace {

bool ha_record_not_gathered(const char* element) {
  ZKTR_ENTRY("ha_record_not_gathered");
  ZKTR_PRINT(TR_DEBUG, "%s: nothing gathered on this host\n", element);
  return false;
}

}  // namespace

std::string ha_element_record_c::status_text() const { return std::string(_element) + ": nothing gathered\n"; }

bool p2v_ha_info_c::init(uint32_t, uint64_t, bool, bool, bool, const p2v_platform_info_s&, bool, const std::string&) {
  ZKTR_ENTRY("p2v_ha_info_c::init");
  return ha_record_not_gathered(element());
}
