// Host facts and configuration-error reports as they travel inside engine
// messages: the host data as attributes of an item, the full system
// information with processors and memory, and "error" items collected in an
// answer's "Reason".
#pragma once
#include <cstdint>

#include "utl/stream.h"

class xml_item_c;
class sys_info_c;

// The host data record.
class sys_info_data_xml_wrapper {
 public:
  sys_info_data_xml_wrapper() = default;
  virtual ~sys_info_data_xml_wrapper() = default;

  // From the host's cached facts; true.
  bool from_sys_info();
  // "OsVr" ... "OSServInit"; false for a null item or the first failure.
  bool to_xml(xml_item_c* item) const;
  // False for a null item or when a required attribute is missing.
  bool from_xml(xml_item_c* item);

  uint32_t os_ver = 0;
  uint32_t os_ver_flavor = 0;
  uint32_t os_serv = 0;
  utl_stream_c serv_pack;
  bool vmware = false;
  bool virtual_pc = false;
  bool hyperv = false;
  bool xen = false;
  bool kvm = false;
  bool vm_info_init = false;
  bool os_serv_init = false;
};

namespace sys_info_xml_wrapper_n {

// The host data attributes, then processors, page size and memory.
bool instance_to_xml(const sys_info_c& info, xml_item_c* item);
bool instance_from_xml(sys_info_c& info, xml_item_c* item);

}  // namespace sys_info_xml_wrapper_n

// One "error" item as text; the stream is emptied first.
void format_error_message_xml(int32_t error_source, uint64_t host_index, const char* property_xpath,
                              const char* message, utl_stream_c& out);
