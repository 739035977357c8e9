/*
 * Turns system information into attributes of an XML item and back, for two holders of it: a
 * wrapper object and sys_info_c itself. For either one, fields_of gathers pointers to the host
 * fields, and write_host and read_host work through them, so both holders use the same attribute
 * names. The wrapper takes its values from sys_info_n, while the instance functions add processor
 * and memory figures to the host fields. A separate function formats an error as a single XML
 * element.
 */
#include "transport/sys_info_xml.h"

#include "tlog/zktr.h"
#include "utl/sys_info.h"
#include "utl/value.h"
#include "utl/xml_chars.h"
#include "utl/xml_item.h"

namespace {

// The eleven host data fields, wherever they are kept.
struct host_fields_s {
  uint32_t* os_ver;
  uint32_t* os_ver_flavor;
  uint32_t* os_serv;
  utl_stream_c* serv_pack;
  bool* vmware;
  bool* virtual_pc;
  bool* hyperv;
  bool* xen;
  bool* kvm;
  bool* vm_info_init;
  bool* os_serv_init;
};

bool write_host(const host_fields_s& f, xml_item_c* item) {
  // The chain stops at the first attribute that cannot be set, so a false result can leave the
  // item partly written. The names must match those in read_host.
  return item->set_attribute("OsVr", static_cast<int>(*f.os_ver)) &&
         item->set_attribute("OsVrFl", static_cast<int>(*f.os_ver_flavor)) &&
         item->set_attribute("OsSrv", static_cast<unsigned int>(*f.os_serv)) &&
         item->set_attribute("SrvPck", f.serv_pack->c_str()) &&
         item->set_attribute("VMware", *f.vmware) && item->set_attribute("VPC", *f.virtual_pc) &&
         item->set_attribute("HyperV", *f.hyperv) && item->set_attribute("XEN", *f.xen) &&
         item->set_attribute("KVM", *f.kvm) && item->set_attribute("VMInfoInit", *f.vm_info_init) &&
         item->set_attribute("OSServInit", *f.os_serv_init);
}

bool sys_info_read_text(xml_item_c* item, const char* name, utl_stream_c& field) {
  return item->read_attribute_text(name, field);
}

constexpr auto as_uint = &value_c::as_uint;
constexpr auto as_uint64 = &value_c::as_uint64;
constexpr auto as_bool = &value_c::as_bool;

bool read_host(const host_fields_s& f, xml_item_c* item) {
  // Data from engines that did not send these counts as initialised.
  item->read_attribute("XEN", *f.xen, as_bool);
  // XEN, KVM and the two flags below are optional: a failed read of them does not affect the
  // result.
  if (!item->read_attribute("KVM", *f.kvm, as_bool)) *f.kvm = false;
  if (!item->read_attribute("VMInfoInit", *f.vm_info_init, as_bool)) *f.vm_info_init = true;
  if (!item->read_attribute("OSServInit", *f.os_serv_init, as_bool)) *f.os_serv_init = true;
  // The remaining attributes are required, and nothing is undone on failure. If reading OsSrv
  // fails, the version and flavor are already replaced, while the service pack and the VMware, VPC
  // and HyperV flags are not touched.
  return item->read_attribute("OsVr", *f.os_ver, as_uint) &&
         item->read_attribute("OsVrFl", *f.os_ver_flavor, as_uint) &&
         item->read_attribute("OsSrv", *f.os_serv, as_uint) && sys_info_read_text(item, "SrvPck", *f.serv_pack) &&
         item->read_attribute("VMware", *f.vmware, as_bool) && item->read_attribute("VPC", *f.virtual_pc, as_bool) &&
         item->read_attribute("HyperV", *f.hyperv, as_bool);
}

// The braces fill host_fields_s by position. Seven of its pointers are bool* and three are
// uint32_t*, so two swapped entries of one type would still compile and exchange their attributes.
host_fields_s fields_of(sys_info_data_xml_wrapper& w) {
  return {&w.os_ver, &w.os_ver_flavor, &w.os_serv, &w.serv_pack,    &w.vmware,      &w.virtual_pc,
          &w.hyperv, &w.xen,           &w.kvm,     &w.vm_info_init, &w.os_serv_init};
}

// The result points at the caller's os_ver, which must therefore live as long as the result is
// used.
host_fields_s fields_of(sys_info_c& s, uint32_t& os_ver) {
  return {&os_ver,   &s._flavor, &s._os_services, &s._service_pack,    &s._vmware,          &s._virtual_pc,
          &s._hyperv, &s._xen,   &s._kvm,         &s._vm_info_init,    &s._os_services_init};
}

}  // namespace

bool sys_info_data_xml_wrapper::from_sys_info() {
  ZKTR_ENTRY("sys_info_data_xml_wrapper::from_sys_info");
  sys_info_n::init();
  const sys_info_c& s = sys_info_n::instance();
  os_ver = static_cast<uint32_t>(sys_info_n::os_ver());
  os_ver_flavor = sys_info_n::os_ver_flavor();
  os_serv = s._os_services;
  // The stream appends, so text from an earlier call is cleared first.
  serv_pack.truncate(0);
  serv_pack << sys_info_n::serv_pack();
  vmware = s._vmware;
  virtual_pc = s._virtual_pc;
  hyperv = s._hyperv;
  xen = s._xen;
  kvm = s._kvm;
  vm_info_init = s._vm_info_init;
  os_serv_init = s._os_services_init;
  return true;
}

bool sys_info_data_xml_wrapper::to_xml(xml_item_c* item) const {
  ZKTR_ENTRY("sys_info_data_xml_wrapper::to_xml");
  if (!item) return false;
  // host_fields_s holds non-const pointers because it also serves reading; write_host only reads
  // through them, so the object stays unchanged.
  return write_host(fields_of(const_cast<sys_info_data_xml_wrapper&>(*this)), item);
}

bool sys_info_data_xml_wrapper::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("sys_info_data_xml_wrapper::from_xml");
  if (!item) return false;
  return read_host(fields_of(*this), item);
}

namespace sys_info_xml_wrapper_n {

bool instance_to_xml(const sys_info_c& info, xml_item_c* item) {
  ZKTR_ENTRY("sys_info_xml_wrapper_n::instance_to_xml");
  if (!item) return false;
  sys_info_c& s = const_cast<sys_info_c&>(info);
  uint32_t os_ver = static_cast<uint32_t>(s._os_ver);
  // The eight attributes after the host ones are not written by the wrapper's to_xml. An item made
  // here has what the wrapper's from_xml asks for, but an item made by the wrapper lacks
  // attributes that instance_from_xml requires.
  return write_host(fields_of(s, os_ver), item) &&
         item->set_attribute("ProcessorsNum", static_cast<unsigned int>(s._processors)) &&
         item->set_attribute("ProcArchStr", s._proc_arch_str.c_str()) &&
         item->set_attribute("ProcArch", static_cast<unsigned int>(s._proc_arch)) &&
         item->set_attribute("PageSize", static_cast<unsigned int>(s._page_size)) &&
         item->set_attribute("TotalPhys", static_cast<unsigned long long>(s._total_phys)) &&
         item->set_attribute("AvailPhys", static_cast<unsigned long long>(s._avail_phys)) &&
         item->set_attribute("TotalPage", static_cast<unsigned long long>(s._total_page)) &&
         item->set_attribute("AvailPAge", static_cast<unsigned long long>(s._avail_page));
}

bool instance_from_xml(sys_info_c& info, xml_item_c* item) {
  ZKTR_ENTRY("sys_info_xml_wrapper_n::instance_from_xml");
  if (!item) return false;
  uint32_t os_ver = static_cast<uint32_t>(info._os_ver);
  bool ok = read_host(fields_of(info, os_ver), item);
  // Runs before ok is tested, so a version that was read reaches info even if a later attribute
  // failed, just like the fields written through pointers.
  info._os_ver = static_cast<int32_t>(os_ver);
  return ok && item->read_attribute("ProcessorsNum", info._processors, as_uint) &&
         sys_info_read_text(item, "ProcArchStr", info._proc_arch_str) &&
         item->read_attribute("ProcArch", info._proc_arch, as_uint) &&
         item->read_attribute("PageSize", info._page_size, as_uint) &&
         item->read_attribute("TotalPhys", info._total_phys, as_uint64) &&
         item->read_attribute("AvailPhys", info._avail_phys, as_uint64) &&
         item->read_attribute("TotalPage", info._total_page, as_uint64) &&
         item->read_attribute("AvailPAge", info._avail_page, as_uint64);
}

}  // namespace sys_info_xml_wrapper_n

void format_error_message_xml(int32_t error_source, uint64_t host_index, const char* property_xpath,
                              const char* message, utl_stream_c& out) {
  ZKTR_ENTRY("format_error_message_xml");
  // The texts are escaped: a quote in a path or message would end the value.
  xml_special_characters_c xml;
  out.truncate(0);
  out << "<error error_source=\"" << static_cast<int>(error_source) << "\" error_level=\"2\" host_index=\""
      << static_cast<unsigned long long>(host_index) << "\" root_dir_index=\"0\" property_xpath=\"";
  // A null translation becomes an empty value. The first text goes into out before xml translates
  // the second, so its pointer is no longer needed by then.
  const char* text = xml.translate_to_xml(property_xpath);
  out << (text ? text : "") << "\" message=\"";
  text = xml.translate_to_xml(message);
  out << (text ? text : "") << "\" misc=\"\" />";
}
