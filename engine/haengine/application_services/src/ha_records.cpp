#include "application_services/ha_records.h"

#include <string>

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

std::string ha_element_record_c::status_text() const { return std::string(_element) + ": nothing gathered\n"; }
