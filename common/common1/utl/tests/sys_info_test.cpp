/*
 * Runs the sys_info queries against a made-up host, described by small text files in a temporary
 * directory that plat::set_host_root points to. A test writes a facts record, then asks either a
 * fresh sys_info_c or the process-wide sys_info_n functions and compares codes, texts and flags. A
 * fresh object starts with nothing known. The process-wide instance keeps the version it found
 * until set_os_ver(os_undefined) makes the next question read the host again, so tests that swap
 * the record reset it where the version matters.
 */
#include "utl/sys_info.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_facts.h"
#include "platform/wintoken.h"
#include "platform/host_root.h"
#include "utl/registry.h"
#include "remove_tree.h"

namespace {

class SysInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sys_info_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
  }
  void TearDown() override {
    // The process-wide instance outlives the fixture. Without this reset the next test would get
    // the version found here instead of reading its own record.
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  // Opening the stream truncates the file, so each call replaces the whole record and no key
  // carries over. The temporary stream closes at the end of the statement, so the text is on disk
  // before the next query.
  void record(const std::string& text) {
    std::ofstream(_dir + "/" + plat::host_facts_file_name) << text;
  }
  std::string _dir;
};

// The code depends on more than the version number: 6.0 gives 13 with architecture 0 but 14 with
// architecture 6, and 5.2 gives 8 by default but 9 with architecture 10. Product type and suite
// mask then choose the edition in the text.
TEST_F(SysInfo, VersionRecordsGiveCodesAndDescriptions) {
  struct {
    const char* record;
    // Expected result of init(). Code 40 is reached in two ways: 5.5 is readable but has no name,
    // so init() succeeds, while an unreadable version makes init() fail and leaves the same
    // "Undefined".
    bool ok;
    int32_t code;
    const char* text;
  } cases[] = {
      {"version = 6.1\nproduct_type = server\nservice_pack = Service Pack 1\n", true, 15,
       "Windows 2008 x64 R2 Server, Service Pack 1"},
      {"", true, 1000, "Windows 2012 R2"},  // the default host
      {"version = 6.3\nservice_pack = SP1\nsuite_mask = 0x80\n", true, 1000, "Windows 2012 R2"},
      {"version = 10.0.14393\n", true, 1001, "Windows 2016"},
      {"version = 6.2\n", true, 16, "Windows 2012 Server"},
      {"version = 6.0\narchitecture = 0\nproduct_type = workstation\n", true, 13, "Windows 2008 x64 Professional"},
      {"version = 6.0\narchitecture = 6\n", true, 14, "Windows 2008 64 Itanium Server"},
      {"version = 5.2\nsuite_mask = 2\n", true, 8, "Windows 2003 x64 Advanced Server"},
      {"version = 5.2\narchitecture = 10\nsuite_mask = 0x82\n", true, 9, "Windows 2003 64 Itanium Datacenter"},
      {"version = 5.1\nproduct_type = 1\nservice_pack = Service Pack 3\n", true, 5,
       "Windows XP x64 Professional, Service Pack 3"},
      {"version = 5.0\nextended_record = no\n", true, 3, "Windows 2000"},
      {"version = 4.0\nproduct_type = domain_controller\n", true, 2, "Windows NT Server"},
      {"platform = windows\nversion = 4.10\n", true, 1, "Windows Server"},
      {"version = 5.5\n", true, 40, "Undefined"},
      {"version = unreadable\n", false, 40, "Undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    record(c.record);
    sys_info_c info;
    EXPECT_EQ(info.init(), c.ok);
    utl_stream_c s;
    EXPECT_EQ(info.os_ver_as_string(s), c.code);
    EXPECT_EQ(info.os_ver_code(), c.code);
    EXPECT_STREQ(s.c_str(), c.text);
  }
}

// Fills the fields by hand, so no host is involved and only the building of the text is tested.
// Code 3 with flavor 5 and "Service Pack 4" gives "Windows 2000 Datacenter, Service Pack 4", while
// codes such as 1000 and 26 ignore both flavor and service pack. Codes without a name, such as 10
// or 1002, return 40 instead of themselves.
TEST_F(SysInfo, DescriptionComposition) {
  struct {
    int32_t code;
    uint32_t flavor;
    const char* sp;
    int32_t result;
    const char* text;
  } cases[] = {
      {7, 4, "", 7, "Windows 2003 Server Enterprise Edition"},
      {3, 4, "", 3, "Windows 2000 Advanced Server"},
      {3, 5, "Service Pack 4", 3, "Windows 2000 Datacenter, Service Pack 4"},
      {4, 1, "", 4, "Windows XP"},
      {1000, 3, "SP1", 1000, "Windows 2012 R2"},
      {1001, 5, "SP1", 1001, "Windows 2016"},
      {26, 3, "SP1", 26, "Red Hat Enterprise Linux 7"},
      {39, 3, "", 39, "AIX7.2"},
      {18, 3, "", 18, "SunOS 5.9 sparc"},
      {10, 3, "", 40, "Undefined"},
      {11, 3, "", 40, "Undefined"},
      {17, 3, "", 40, "Undefined"},
      {40, 3, "", 40, "Undefined"},
      {1002, 3, "", 40, "Undefined"},
  };
  for (const auto& c : cases) {
    sys_info_data_c d;
    d._os_ver = c.code;
    d._flavor = c.flavor;
    d._service_pack << c.sp;
    // The stream starts with the 7 characters of "prefix ", which proves that os_ver_as_string
    // appends and keeps what is already there.
    utl_stream_c s("prefix ", 7);
    EXPECT_EQ(d.os_ver_as_string(s), c.result) << c.code;
    EXPECT_EQ(std::string(s.c_str()), std::string("prefix ") + c.text);
  }
}

TEST_F(SysInfo, Win64CodesEqualityAndCopy) {
  // The sweep also covers the gaps and neighbours of the valid codes, such as 10 to 12, 17, 999
  // and 1002, so a range test in place of the exact list would fail here.
  for (int32_t code = 0; code <= 1100; ++code) {
    const bool expect = code == 8 || code == 9 || code == 13 || code == 14 || code == 15 || code == 16 ||
                        code == 1000 || code == 1001;
    EXPECT_EQ(sys_info_data_c::is_win64_code(code), expect) << code;
  }
  sys_info_data_c a, b;
  a._os_ver = b._os_ver = 15;
  a._service_pack << "SP1";
  b._service_pack << "SP1";
  // One object has its virtual machine flag set and the other its services flag, yet they compare
  // equal: these flags do not count in is_equal, but the facts themselves, such as _kvm, do.
  a._vm_info_init = true;
  b._os_services_init = true;
  EXPECT_TRUE(a.is_equal(b));
  b._kvm = true;
  EXPECT_FALSE(a.is_equal(b));
  // Put back so that the next inequality can come from _winpe_ver alone.
  b._kvm = false;
  b._winpe_ver << "3.0";
  EXPECT_FALSE(a.is_equal(b));
  sys_info_data_c c;
  EXPECT_TRUE(c.copy(b));
  EXPECT_TRUE(c.is_equal(b));
  // copy takes the initialised flag along with the facts, although is_equal ignores it.
  EXPECT_TRUE(c.os_services_initialized());
  EXPECT_STREQ(c.winpe_version(), "3.0");
}

TEST_F(SysInfo, ProcessWideInstanceInitialisesOnFirstNeed) {
  record("version = 6.1\nservice_pack = Service Pack 1\n");
  sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
  // Has to come before the getters that load the facts. The stored code is still undefined here,
  // so the answer is false even though the host turns out to be 64-bit on the next line.
  EXPECT_FALSE(sys_info_n::is_win64_os());  // reads without initialising
  EXPECT_TRUE(sys_info_n::is_64_os());
  EXPECT_EQ(sys_info_n::os_ver(), 15);
  EXPECT_STREQ(sys_info_n::serv_pack(), "Service Pack 1");
  EXPECT_EQ(sys_info_n::os_ver_flavor(), 3u);
  // Processor count and memory sizes are not given in the record, so they are checked only against
  // bounds and against each other.
  EXPECT_GE(sys_info_n::processors_num(), 1u);
  EXPECT_STREQ(sys_info_n::proc_arch_str(), "x64 (AMD or Intel)");
  EXPECT_EQ(sys_info_n::proc_arch(), 9u);
  EXPECT_GT(sys_info_n::page_size(), 0u);
  EXPECT_GT(sys_info_n::total_phys(), 0u);
  EXPECT_LE(sys_info_n::avail_phys(), sys_info_n::total_phys());
  EXPECT_GE(sys_info_n::total_page(), sys_info_n::total_phys());
  // Once determined the facts stay, whatever the record says later.
  record("version = 6.0\n");
  EXPECT_EQ(sys_info_n::os_ver(), 15);
  // Re-initialising replaces the texts rather than extending them.
  sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
  record("version = 6.1\nservice_pack = Service Pack 2\n");
  EXPECT_EQ(sys_info_n::os_ver(), 15);
  EXPECT_STREQ(sys_info_n::serv_pack(), "Service Pack 2");
  EXPECT_STREQ(sys_info_n::proc_arch_str(), "x64 (AMD or Intel)");
}

// Numbers without a name of their own, here 8 and 12, give "Unexpected". 0xFFFF is kept apart as
// "Unknown".
TEST_F(SysInfo, ArchitectureTexts) {
  struct {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "Intel"}, {1, "MIPS"},     {2, "Alpha"},    {3, "PPC"},
               {4, "SHX"},   {5, "ARM"},      {6, "IA 64"},    {7, "Alpha 64"},
               {8, "Unexpected"}, {9, "x64 (AMD or Intel)"}, {12, "Unexpected"}, {0xFFFF, "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(sys_info_c::proc_arch_text(c.code), c.text) << c.code;
}

TEST_F(SysInfo, WindowsPeDetectionAndTimeLimits) {
  struct {
    const char* version;
    uint32_t hours;
  } limits[] = {{"1.0", 24}, {"2.0", 24}, {"3.0", 72}, {"4.0", 72}, {"5.1", 72}, {"", 72}};
  for (const auto& l : limits) {
    // An hour is 3600000 ms. For "2.0" at tick 1000 the rest is 86400000 - 1000 = 86399000 ms. An
    // empty version gets the longer limit of 72 hours.
    EXPECT_EQ(sys_info_c::rest_time(true, l.version, 1000), l.hours * 3600000u - 1000u) << l.version;
    EXPECT_EQ(sys_info_c::rest_time(false, l.version, 1000), 0u);
  }
  // The subtraction wraps like the system tick.
  EXPECT_EQ(sys_info_c::rest_time(true, "2.0", 86400001u), 0xFFFFFFFFu);

  // The Windows PE answers follow each new record below without a set_os_ver call in between,
  // unlike the version, which is kept once found.
  record("version = 6.1\n");
  EXPECT_FALSE(sys_info_n::is_winpe());
  EXPECT_STREQ(sys_info_n::winpe_ver(), "");
  EXPECT_EQ(sys_info_n::get_system_rest_time(), 0u);

  record("version = 6.1\nmini_nt = yes\n");  // marker without a version value
  EXPECT_FALSE(sys_info_n::is_winpe());

  record("version = 6.1\nwinpe_version = 2.0\n");
  EXPECT_TRUE(sys_info_n::is_winpe());
  EXPECT_STREQ(sys_info_n::winpe_ver(), "2.0");
  // The tick moves on while the test runs, so the rest time cannot be compared with a fixed
  // number. It is turned back into the tick it was computed from, which must lie between the
  // readings taken before and after. A rest of 86395000 ms gives back tick 5000, and unsigned
  // arithmetic also undoes a wrapped rest.
  const uint32_t before = sys_info_n::get_system_start_time();
  const uint32_t rest = sys_info_n::get_system_rest_time();
  const uint32_t after = sys_info_n::get_system_start_time();
  const uint32_t elapsed = 24u * 3600000u - rest;  // the tick the rest was computed from
  EXPECT_GE(elapsed, before);
  EXPECT_LE(elapsed, after);
}

TEST_F(SysInfo, RegistryValuesOfTheVersionAndWindowsPe) {
  record("version = 6.2\n");
  {
    sys_info_c info;
    info.init();
    EXPECT_EQ(info.os_ver_code(), 16);
  }
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 3, true), 0u);
  registry_key_c cur("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 3);
  ASSERT_EQ(cur.set_value("CurrentMajorVersionNumber", uint32_t(10)), 0u);
  ASSERT_EQ(cur.set_value("CurrentMinorVersionNumber", uint32_t(0)), 0u);
  {
    // The record still says 6.2, but the registry now holds 10 and 0, and these win: the code
    // moves from 16 to 1001.
    sys_info_c info;
    info.init();
    utl_stream_c s;
    EXPECT_EQ(info.os_ver_as_string(s), 1001);
    EXPECT_STREQ(s.c_str(), "Windows 2016");
  }

  // Windows PE: the marker key and the version value, in the 64-bit view on a 64-bit system.
  record("version = 6.1\n");
  sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
  // The 10 and 0 written above are still in the registry, yet a 6.1 record gives 15, so they do
  // not override this version.
  EXPECT_EQ(sys_info_n::os_ver(), 15);
  EXPECT_FALSE(sys_info_n::is_winpe());
  ASSERT_EQ(registry_key_c::create_key("SYSTEM\\ControlSet001\\Control\\MiniNT", 8, true), 0u);
  EXPECT_FALSE(sys_info_n::is_winpe());  // no version value yet
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", 8, true), 0u);
  registry_key_c pe("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", 8);
  ASSERT_EQ(pe.set_value("Version", "1.0"), 0u);
  EXPECT_TRUE(sys_info_n::is_winpe());
  EXPECT_STREQ(sys_info_n::winpe_ver(), "1.0");
  const uint32_t before = sys_info_n::get_system_start_time();
  // Version 1.0 has the 24 hour limit, so the same sum gives back the tick.
  const uint32_t elapsed = 24u * 3600000u - sys_info_n::get_system_rest_time();
  EXPECT_GE(elapsed, before);
  EXPECT_LE(elapsed, sys_info_n::get_system_start_time());
}

TEST_F(SysInfo, UefiBootFollowsTheFirmware) {
  record("firmware = uefi\n");
  EXPECT_TRUE(sys_info_n::is_uefi_boot());
  record("firmware = bios\n");
  EXPECT_FALSE(sys_info_n::is_uefi_boot());
}

// The virtual-machine facts follow the computer system's manufacturer.
TEST_F(SysInfo, VirtualMachineFactsFollowTheManufacturer) {
  // The maker is matched without regard to case, as "vmware, INC." shows. The Microsoft name sets
  // both virtual_pc and hyperv, while an unlisted or empty maker sets none of the five.
  struct {
    const char* maker;
    bool vmware, virtual_pc, hyperv, xen, kvm;
  } cases[] = {
      {"vmware, INC.", true, false, false, false, false},
      {"Microsoft Corporation", false, true, true, false, false},
      {"Xen", false, false, false, true, false},
      {"Red Hat", false, false, false, false, true},
      {"Dell Inc.", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maker);
    record(std::string("manufacturer = ") + c.maker + "\n");
    sys_info_c info;
    EXPECT_FALSE(info.vm_info_initialized());
    EXPECT_TRUE(info.init_vm_info());
    EXPECT_TRUE(info.vm_info_initialized());
    EXPECT_EQ(info.is_vmware(), c.vmware);
    EXPECT_EQ(info.is_virtual_pc(), c.virtual_pc);
    EXPECT_EQ(info.is_hyperv(), c.hyperv);
    EXPECT_EQ(info.is_xen(), c.xen);
    EXPECT_EQ(info.is_kvm(), c.kvm);
    // Found once: a later change of the host is not seen.
    record("manufacturer = VMware, Inc.\n");
    info.init_vm_info();
    EXPECT_EQ(info.is_vmware(), c.vmware);
  }
}

// The process-wide getters ask at their first question, except inside Windows PE.
TEST_F(SysInfo, VirtualMachineGettersAskOnceOutsideWindowsPE) {
  // Inside Windows PE is_vm_info_initialized says true although the instance holds nothing, so
  // is_xen does not look at the host and stays false despite the Xen maker.
  record("version = 6.1\nwinpe_version = 4.0\nmanufacturer = Xen\n");
  sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
  EXPECT_TRUE(sys_info_n::is_vm_info_initialized());
  EXPECT_FALSE(sys_info_n::is_xen());
  EXPECT_FALSE(sys_info_n::instance().vm_info_initialized());
  record("version = 6.1\nmanufacturer = Xen\n");
  EXPECT_FALSE(sys_info_n::is_vm_info_initialized());
  EXPECT_TRUE(sys_info_n::is_xen());
  EXPECT_TRUE(sys_info_n::is_vm_info_initialized());
  // is_vm is false on this host even though is_xen is true, so it does not stand for every kind of
  // virtual machine.
  EXPECT_FALSE(sys_info_n::is_vm());
  EXPECT_FALSE(sys_info_n::is_virtual_pc());
  EXPECT_FALSE(sys_info_n::is_hyperv());
  EXPECT_FALSE(sys_info_n::is_kvm());
  EXPECT_TRUE(sys_info_n::init_vm_info());
}

}  // namespace

namespace {

// The mask adds 1 for a cluster node, 2 for a domain controller and 4 for a DNS server, so all
// three give 7. With extended_record = no the domain controller bit is missing and only 1 is left.
TEST_F(SysInfo, OsServiceMaskOfTheHostsRoles) {
  const struct {
    const char* facts;
    const char* domain_conf;
    uint32_t mask;
  } cases[] = {
      {"version = 6.3\nproduct_type = domain_controller\n", "cluster_node=yes\ndns_server=yes\n", 7},
      {"version = 6.3\nproduct_type = server\n", "dns_server=yes\n", 4},
      {"version = 6.3\nproduct_type = domain_controller\nextended_record = no\n", "cluster_node=yes\n", 1},
      {"version = 6.3\nproduct_type = workstation\n", "", 0},
  };
  for (const auto& c : cases) {
    record(c.facts);
    plat::make_dirs(_dir + "/security");
    std::ofstream(_dir + "/security/domain.conf") << c.domain_conf;
    sys_info_c info;
    EXPECT_FALSE(info.os_services_initialized());
    ASSERT_TRUE(info.init_os_serv()) << c.facts;
    EXPECT_EQ(info.os_services(), c.mask) << c.facts << c.domain_conf;
    EXPECT_TRUE(info.os_services_initialized());
  }
  // Facts that cannot be read leave the mask uninitialised, to be asked again.
  record("version = x\n");
  sys_info_c info;
  EXPECT_FALSE(info.init_os_serv());
  EXPECT_FALSE(info.os_services_initialized());
}

TEST_F(SysInfo, ProcessWideOsServicesAreReadAtTheFirstQuestion) {
  record("version = 6.3\nproduct_type = domain_controller\n");
  EXPECT_FALSE(sys_info_n::is_os_serv_initialized());
  EXPECT_TRUE(sys_info_n::is_dc());
  EXPECT_TRUE(sys_info_n::is_os_serv_initialized());
  EXPECT_EQ(sys_info_n::os_serv(), 2u);
}

TEST_F(SysInfo, StartupAccountNamesDomainAndUser) {
  const struct {
    const char* user;
    const char* expected;
  } cases[] = {{"S-1-5-18", "NT AUTHORITY\\SYSTEM"}, {"S-1-1-0", "Everyone"}};
  for (const auto& c : cases) {
    plat::make_dirs(_dir + "/security");
    std::ofstream(_dir + "/security/process_token.conf") << "user " << c.user << "\n";
    // The token has to be reset after its file is written, or the user of the previous row could
    // still be reported.
    plat::reset_process_token();
    utl_stream_c out;
    // The old text must be gone afterwards: this call replaces the stream's content, where
    // os_ver_as_string appends to it.
    out << "old";
    ASSERT_TRUE(sys_info_n::get_startup_user_account(out)) << c.user;
    EXPECT_STREQ(out.c_str(), c.expected);
  }
  plat::reset_process_token();
}

}  // namespace
