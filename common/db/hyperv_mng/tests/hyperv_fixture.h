// A host root with both virtualization namespaces of the CIM repository
// stand-in: their instances written by the test, the provider's call log and
// method script read and written, and every image it attached detached at
// the end.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "host_root_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "platform/host_root.h"
#include "remove_tree.h"
#include "run_program.h"
#include "storage/disk_attach.h"
#include "system_wrappers/utf8.h"

namespace hv_test {

// A VHD made from a raw image of mib MiB at raw (removed after) with the partition
// table sfdisk reads from the script.
inline void make_vhd_file(const std::string& raw, const std::string& vhd, int mib, const std::string& script) {
  std::ofstream(raw, std::ios::binary | std::ios::trunc).close();
  ASSERT_EQ(::truncate(raw.c_str(), off_t(mib) << 20), 0) << raw;
  std::string out;
  ASSERT_EQ(ha_test::run_with_input({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", raw}, script, &out), 0) << out;
  ASSERT_TRUE(ha_test::run_program({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", raw, vhd})) << vhd;
  ASSERT_TRUE(ha_test::remove_tree(raw));
}

inline std::string xml_escaped(const std::string& v) {
  std::string out;
  for (char c : v) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}
// A property of an instance: text, or a number of a type ("uint16").
inline std::string text(const char* name, const std::string& v) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + xml_escaped(v) + "</VALUE></PROPERTY>";
}
inline std::string number(const char* name, const char* type, int64_t v) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE>" + std::to_string(v) +
         "</VALUE></PROPERTY>";
}
inline std::string ref(const char* name, const std::string& path) {
  return std::string("<PROPERTY.REFERENCE NAME=\"") + name + "\"><VALUE.REFERENCE>" + xml_escaped(path) +
         "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
}
inline std::string instance(const char* cls, std::initializer_list<std::string> props) {
  std::string out = std::string("<INSTANCE CLASSNAME=\"") + cls + "\">";
  for (const auto& p : props) out += p;
  return out + "</INSTANCE>";
}
inline std::string machine(const std::string& name, const std::string& element) {
  return instance("Msvm_ComputerSystem", {text("Name", name), text("ElementName", element)});
}

inline std::string rel(const char* cls, const char* key, const std::string& v) {
  std::string escaped;
  for (char c : v) escaped += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
  return std::string(cls) + "." + key + "=\"" + escaped + "\"";
}
inline std::string array(const char* name, const std::string& v) {
  return std::string("<PROPERTY.ARRAY NAME=\"") + name + "\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + xml_escaped(v) +
         "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>";
}
// A primordial pool whose capabilities name the default (and, before it, a non-default).
inline std::string pool(const std::string& sub, const std::string& tag, const std::string& default_ref) {
  const std::string pool_ref = rel("Msvm_ResourcePool", "InstanceID", "Pool:" + tag);
  const std::string caps_ref = rel("Msvm_AllocationCapabilities", "InstanceID", "Caps:" + tag);
  return instance("Msvm_ResourcePool", {text("InstanceID", "Pool:" + tag), text("ResourceSubType", sub),
                                        "<PROPERTY NAME=\"Primordial\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></PROPERTY>"}) +
         instance("Msvm_AllocationCapabilities", {text("InstanceID", "Caps:" + tag), text("ResourceSubType", sub)}) +
         instance("Msvm_ElementCapabilities", {ref("ManagedElement", pool_ref), ref("Capabilities", caps_ref)}) +
         instance("Msvm_SettingsDefineCapabilities",
                  {ref("GroupComponent", caps_ref), ref("PartComponent", rel("Msvm_MemorySettingData", "InstanceID", "x")),
                   number("ValueRole", "uint16", 3)}) +
         instance("Msvm_SettingsDefineCapabilities",
                  {ref("GroupComponent", caps_ref), ref("PartComponent", default_ref), number("ValueRole", "uint16", 0)});
}

class hyperv_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(ns_dir(false));
    plat::make_dirs(ns_dir(true));
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    host_root_fixture::TearDown();
  }
  std::string ns_dir(bool v2) const { return _root + "/cim/root/virtualization" + (v2 ? "/v2" : ""); }
  void instances(bool v2, const std::string& body) const {
    std::ofstream(ns_dir(v2) + "/instances.xml") << "<CIM>" << body << "</CIM>";
  }
  void methods(bool v2, const std::string& lines) const { std::ofstream(ns_dir(v2) + "/methods.cfg") << lines; }
  std::string calls(bool v2) const {
    std::ifstream in(ns_dir(v2) + "/calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void forget_calls(bool v2) const { std::remove((ns_dir(v2) + "/calls.log").c_str()); }
  // The OS code of each generation's host.
  static int32_t os_of(bool v2) { return v2 ? 11 : 10; }
  static hyperv_server connect(bool v2) { return win32::wmi::connect_local(v2 ? hyperv::v2_namespace : hyperv::v1_namespace); }
};

inline std::u16string w(const std::string& s) { return utf8_to_wstring(s); }
inline std::string n(const std::u16string& s) { return wstring_to_utf8(s); }
inline std::string text_of(const win32::wmi::obj_handle& h, const char16_t* name) {
  win32::wmi::VARIANT v;
  return h.get(name, v) && v.vt == win32::wmi::VT_BSTR ? n(v.bstrVal) : "(none)";
}

}  // namespace hv_test
