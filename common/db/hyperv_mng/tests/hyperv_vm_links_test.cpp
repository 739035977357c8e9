// The first generation's links to a machine's definition and snapshot files
// in Hyper-V's folders of the program data, on the host root's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "env_scope.h"
#include "host_root_fixture.h"
#include "sleep_recorder.h"
#include "hyperv_mng/hyperv_switchover.h"
#include "system_wrappers/utf8.h"

namespace {

using namespace hyperv_mng_n;

class hyperv_vm_links_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("VMs/Snapshots"));
    plat::make_dirs(host("ProgramData/Microsoft/Windows/Hyper-V/Snapshots"));
    plat::make_dirs(host("ProgramData/Microsoft/Windows/Hyper-V/Virtual Machines"));
    for (const char* id : {"AAAA-1", "BBBB-2"}) put(std::string("VMs/Snapshots/") + id + ".xml", "<snapshot/>");
  }
  void definition(const std::string& body) {
    const std::u16string text = utf8_to_wstring("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body);
    std::string bytes = "\xff\xfe";
    for (char16_t c : text) {
      bytes.push_back(char(c & 0xFF));
      bytes.push_back(char(c >> 8));
    }
    put("VMs/g.xml", bytes);
  }
  static failover_vm_detail_s detail() {
    failover_vm_detail_s d;
    d.vm_guid = "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60";
    d.definition_path = "C:\\VMs\\g.xml";
    d.link_path = "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Virtual Machines\\4F1C0C6B.XML";
    d.snapshot_folder = "C:\\VMs\\Snapshots";
    return d;
  }
  bool is_link(const std::string& rel) const {
    struct stat st {};
    return ::lstat(host(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  env_scope_c _data{"ProgramData", "C:\\ProgramData"};
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(hyperv_vm_links_test, the_definitions_link) {
  definition("<configuration/>");
  failover_vm_detail_s d = detail();
  std::u16string link;
  ASSERT_TRUE(create_vm_link(d, link));
  EXPECT_EQ(link, utf8_to_wstring(d.link_path));
  EXPECT_TRUE(is_link("ProgramData/Microsoft/Windows/Hyper-V/Virtual Machines/4F1C0C6B.XML"));
  // The link the definition itself: false, the file untouched.
  d.link_path = d.definition_path;
  EXPECT_FALSE(create_vm_link(d, link));
  EXPECT_FALSE(is_link("VMs/g.xml"));
}

TEST_F(hyperv_vm_links_test, the_snapshots_links) {
  struct row {
    const char* what;
    std::string list;
    std::vector<std::string> links;
  } rows[] = {
      {"no size node", "", {}},
      {"size 0", "<size>0</size>", {}},
      {"two, one missing, one id that would climb",
       "<size>4</size><node0><guid>AAAA-1</guid></node0><node2><guid>BBBB-2</guid></node2>"
       "<node3><guid>..\\..\\x</guid></node3>",
       {"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Snapshots\\AAAA-1.xml",
        "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Snapshots\\BBBB-2.xml"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    definition("<configuration><global_settings><snapshots><list>" + r.list +
               "</list></snapshots></global_settings></configuration>");
    std::vector<std::string> links;
    EXPECT_TRUE(create_snapshot_link(detail(), links));
    EXPECT_EQ(links, r.links);
  }
  EXPECT_TRUE(is_link("ProgramData/Microsoft/Windows/Hyper-V/Snapshots/AAAA-1.xml"));
  std::vector<std::string> links;
  ::unlink(host("VMs/g.xml").c_str());
  EXPECT_FALSE(create_snapshot_link(detail(), links));
}

}  // namespace
