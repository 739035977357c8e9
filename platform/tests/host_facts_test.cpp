#include "platform/host_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

class HostFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host_facts_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  void write(const std::string& text) { std::ofstream(_dir + "/" + plat::host_facts_file_name) << text; }
  std::string _dir;
};

TEST_F(HostFacts, DefaultIsServer2012R2X64) {
  plat::os_version_record_s r;
  ASSERT_TRUE(plat::get_version_ex(&r, true));
  // 6.3 reports itself as 6.2, as to a program without a manifest.
  EXPECT_EQ(r.major, 6u);
  EXPECT_EQ(r.minor, 2u);
  EXPECT_TRUE(plat::verify_version_equal(6, 3));
  EXPECT_EQ(r.platform_id, plat::VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(r.product_type, plat::VER_NT_SERVER);
  EXPECT_TRUE(r.service_pack.empty());
  uint32_t n = 0;
  EXPECT_FALSE(plat::current_version_number(true, &n));
  plat::system_info_s si;
  plat::get_system_info(&si);
  EXPECT_EQ(si.architecture, plat::PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_GE(si.processors, 1u);
  EXPECT_EQ(si.page_size, uint32_t(::sysconf(_SC_PAGESIZE)));
  EXPECT_FALSE(plat::winpe_marker_present());
  EXPECT_EQ(plat::system_directory(), "C:\\Windows\\system32");
}

TEST_F(HostFacts, RecordFields) {
  write("# a 2008 R2 host\nversion = 6.1.7601\nproduct_type = workstation\n"
        "service_pack = Service Pack 1\nsuite_mask = 0x80\narchitecture = 6\n"
        "winpe_version = 3.0\nsystem_root = D:\\Win\\\n");
  plat::os_version_record_s r;
  ASSERT_TRUE(plat::get_version_ex(&r, true));
  EXPECT_EQ(r.major, 6u);
  EXPECT_EQ(r.minor, 1u);
  EXPECT_EQ(r.build, 7601u);
  EXPECT_EQ(r.product_type, plat::VER_NT_WORKSTATION);
  EXPECT_EQ(r.suite_mask, plat::VER_SUITE_DATACENTER);
  EXPECT_EQ(r.service_pack, u"Service Pack 1");
  plat::system_info_s si;
  plat::get_system_info(&si);
  EXPECT_EQ(si.architecture, plat::PROCESSOR_ARCHITECTURE_IA64);
  std::string pe;
  EXPECT_TRUE(plat::winpe_marker_present());
  EXPECT_TRUE(plat::winpe_version(&pe));
  EXPECT_EQ(pe, "3.0");
  EXPECT_EQ(plat::system_directory(), "D:\\Win\\system32");
}

TEST_F(HostFacts, Version10HasCurrentNumbersAndBadRecordFails) {
  write("version = 10.0.14393\n");
  uint32_t n = 0;
  ASSERT_TRUE(plat::current_version_number(true, &n));
  EXPECT_EQ(n, 10u);
  EXPECT_FALSE(plat::verify_version_equal(6, 3));
  write("version = six\n");
  plat::os_version_record_s r;
  EXPECT_FALSE(plat::get_version_ex(&r, true));
  EXPECT_FALSE(plat::get_version_ex(&r, false));
  write("version = 5.2\nextended_record = no\n");
  EXPECT_FALSE(plat::get_version_ex(&r, true));
  ASSERT_TRUE(plat::get_version_ex(&r, false));
  EXPECT_EQ(r.minor, 2u);
}

TEST_F(HostFacts, FirmwareAndMemory) {
  write("firmware = uefi\n");
  EXPECT_EQ(plat::get_firmware_environment_variable(u"", u"{00000000-0000-0000-0000-000000000000}", nullptr, 0), 0u);
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOACCESS);
  write("firmware = bios\n");
  plat::get_firmware_environment_variable(u"", u"{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_FUNCTION);
  plat::memory_status_s m;
  ASSERT_TRUE(plat::global_memory_status(&m));
  EXPECT_GT(m.total_phys, 0u);
  EXPECT_LE(m.avail_phys, m.total_phys);
  EXPECT_GE(m.total_page_file, m.total_phys);
  EXPECT_GT(plat::tick_count(), 0u);
  // A stated size stands for the machine's; a value that is no number does not.
  for (const auto& [line, mib] : {std::pair{"memory_mib = 512\n", 512u}, std::pair{"memory_mib = 4096\n", 4096u}}) {
    write(line);
    ASSERT_TRUE(plat::global_memory_status(&m));
    EXPECT_EQ(m.total_phys, uint64_t(mib) << 20);
    EXPECT_LE(m.avail_phys, m.total_phys);
    EXPECT_GE(m.total_page_file, m.total_phys);
    EXPECT_LE(m.avail_page_file, m.total_page_file);
  }
  plat::memory_status_s real;
  write("firmware = bios\n");
  ASSERT_TRUE(plat::global_memory_status(&real));
  write("memory_mib = -5\n");
  ASSERT_TRUE(plat::global_memory_status(&m));
  EXPECT_EQ(m.total_phys, real.total_phys);
}

TEST_F(HostFacts, ManufacturerComesFromTheRecordElseTheFirmware) {
  write("manufacturer =  VMware, Inc.  # a guest\n");
  std::string maker;
  ASSERT_TRUE(plat::system_manufacturer(&maker));
  EXPECT_EQ(maker, "VMware, Inc.");
  // Without the record's line the firmware answers, as this machine's DMI does.
  write("version = 6.1\n");
  std::string dmi;
  std::ifstream in("/sys/class/dmi/id/sys_vendor");
  if (in && std::getline(in, dmi)) {
    ASSERT_TRUE(plat::system_manufacturer(&maker));
    EXPECT_EQ(maker, dmi.substr(0, dmi.find_last_not_of(" \t\r") + 1));
  } else {
    EXPECT_FALSE(plat::system_manufacturer(&maker));
    EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
