#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"

namespace {

using namespace win32;

class os_info : public host_root_fixture {
 protected:
  void facts(const std::string& text) { std::ofstream(_root + "/" + plat::host_facts_file_name) << text; }
  void cim(const std::string& rel, const std::string& text) {
    const std::string p = _root + "/cim/" + rel;
    plat::make_dirs(p.substr(0, p.rfind('/')));
    std::ofstream(p) << text;
  }
  void services(const std::string& names) {
    std::string xml = "<CIM>";
    for (size_t b = 0; b < names.size();) {
      size_t e = names.find(' ', b);
      if (e == std::string::npos) e = names.size();
      xml += "<INSTANCE CLASSNAME=\"Win32_Service\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
             names.substr(b, e - b) + "</VALUE></PROPERTY></INSTANCE>";
      b = e + 1;
    }
    cim("root/cimv2/instances.xml", xml + "</CIM>");
  }
  static void set_dword(const char16_t* path, const char16_t* name, uint32_t v) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_DWORD, &v, sizeof v), 0u);
    plat::reg_close_key(k);
  }
};

TEST_F(os_info, VersionFromTheHostsRecord) {
  struct row {
    const char* facts;
    os_version_t want;
  } rows[] = {
      {"version = 5.0\n", windows_2000},
      {"version = 5.1\nproduct_type = workstation\n", windows_xp},
      {"version = 5.2\n", windows_2003},
      {"version = 5.2\nserver_r2 = yes\n", windows_2003_r2},
      {"version = 5.3\n", windows_unknown},
      {"version = 6.0\nproduct_type = workstation\n", windows_vista},
      {"version = 6.0\nproduct_type = domain_controller\n", windows_2008},
      {"version = 6.1\nproduct_type = workstation\n", windows_7},
      {"version = 6.1\n", windows_2008_r2},
      {"version = 6.2\nproduct_type = workstation\n", windows_8},
      {"version = 6.2\n", windows_2012},
      // Both report 6.2: only the equality test and the registry tell them apart.
      {"version = 6.3\nproduct_type = workstation\n", windows_8_1},
      {"version = 6.3\n", windows_2012_r2},
      {"version = 10.0\nproduct_type = workstation\n", windows_10},
      {"version = 10.0\n", windows_2016},
      {"version = 4.0\n", windows_unknown},
      {"version = 6\n", windows_unknown},  // a record that does not read
      {"version = 6.1\nextended_record = no\n", windows_unknown},
  };
  for (const row& r : rows) {
    facts(r.facts);
    EXPECT_EQ(get_os_version(), r.want) << r.facts;
  }
}

TEST_F(os_info, VersionTenSeenThroughTheRegistry) {
  facts("version = 6.2\nproduct_type = workstation\n");
  EXPECT_EQ(get_os_version(), windows_8);
  set_dword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMajorVersionNumber", 10);
  EXPECT_EQ(get_os_version(), windows_10);
  facts("version = 6.2\n");
  EXPECT_EQ(get_os_version(), windows_2016);
}

TEST_F(os_info, NamesAndOrder) {
  EXPECT_EQ(wstring_to_utf8(os_version_name(windows_2000)), "Windows 2000");
  EXPECT_EQ(wstring_to_utf8(os_version_name(windows_2003_r2)), "Windows 2003 R2");
  EXPECT_EQ(wstring_to_utf8(os_version_name(windows_2016)), "Windows 2016");
  EXPECT_EQ(wstring_to_utf8(os_version_name(windows_unknown)), "<unknown OS>");
  EXPECT_EQ(wstring_to_utf8(os_version_name(os_version_t(99))), "<unknown OS>");
  for (uint32_t v = 0; v <= 14; ++v)
    EXPECT_EQ(is_os_2012_r2_or_later(os_version_t(v)), v >= 11 && v <= 13) << v;
}

TEST_F(os_info, ServerCoreFromTheEdition) {
  EXPECT_FALSE(is_server_core());  // no edition stated: no value
  struct row {
    const char* sku;
    bool core;
  } rows[] = {{"7", false}, {"12", true}, {"13", true}, {"14", true}, {"15", false}, {"null", false}};
  for (const row& r : rows) {
    facts(std::string("sku = ") + r.sku + "\n");
    EXPECT_EQ(is_server_core(), r.core) << r.sku;
  }
}

TEST_F(os_info, ProcessorCounts) {
  // This machine: every package has at least one core, and no fewer logical processors.
  EXPECT_GE(processor_core_count(), 1u);
  EXPECT_GE(logical_processor_count(), processor_core_count());
  // A package without a core count still counts as one core.
  facts("processors = 2\nprocessor_cores = 4, null\nprocessor_logical = 8\n");
  EXPECT_EQ(processor_core_count(), 5u);
  EXPECT_EQ(logical_processor_count(), 16u);
  facts("processors = 3\nprocessor_cores = null\nprocessor_logical = null\n");
  EXPECT_EQ(processor_core_count(), 3u);
  EXPECT_EQ(logical_processor_count(), 3u);
}

TEST_F(os_info, HyperVNeedsTheKeyAndTheService) {
  services("vmms");
  EXPECT_FALSE(is_hyperv_role_installed());  // no Virtualization key
  set_dword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization", u"Installed", 1);
  services("wuauserv");
  EXPECT_FALSE(is_hyperv_role_installed());
  services("wuauserv vmms");
  EXPECT_TRUE(is_hyperv_role_installed());
}

TEST_F(os_info, HyperVVersionOfItsProgram) {
  std::ifstream in(std::string(HA_PE_FIXTURES) + "/vmms.exe", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(program.empty());
  plat::make_dirs(host("Windows/System32"));
  put("Windows/System32/vmms.exe", program);
  set_dword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization", u"Installed", 1);
  EXPECT_TRUE(hyperv_version().empty());  // no service
  services("vmms");
  EXPECT_EQ(wstring_to_utf8(hyperv_version()), "6.3.9600.16384");
  ::unlink(host("Windows/System32/vmms.exe").c_str());
  EXPECT_TRUE(hyperv_version().empty());
  plat::make_dirs(host("Windows/System32/vmms.exe"));
  EXPECT_TRUE(hyperv_version().empty());  // a directory of that name
}

TEST_F(os_info, NamesDirectoryAndProcessor) {
  plat::make_dirs(_root + "/security");
  std::ofstream(_root + "/security/domain.conf") << "computer = NODE7\ndns_host = node7\n";
  EXPECT_EQ(wstring_to_utf8(get_computer_name_ex(0)), "NODE7");
  EXPECT_EQ(wstring_to_utf8(get_computer_name_ex(1)), "node7");
  EXPECT_TRUE(get_computer_name_ex(99).empty());
  // The directory gets its backslash only once it exists.
  facts("system_root = C:/Win\n");
  EXPECT_EQ(wstring_to_utf8(get_windows_directory()), "C:\\Win");
  plat::make_dirs(_root + "/drives/C/Win");
  EXPECT_EQ(wstring_to_utf8(get_windows_directory()), "C:\\Win\\");
  facts("architecture = 0\n");
  EXPECT_TRUE(is_x86_os());
  facts("architecture = 9\n");
  EXPECT_FALSE(is_x86_os());
#if defined(__x86_64__)
  EXPECT_TRUE(cpu_supports_x64());
#endif
}

}  // namespace
