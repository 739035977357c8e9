// The management utility over a host root: texts converted, the program-data
// folders, definition links on the host's files, definition files read as
// UTF-8 with their connection state, and machines looked up in the CIM
// repository stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "env_scope.h"
#include "host_root_fixture.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "pausing_clock.h"
#include "platform/host_root.h"
#include "utl/stream.h"

namespace {

class hyperv_mng_util_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("VMs"));
  }
  // A definition file as Hyper-V writes it: UTF-16LE.
  void definition(const std::string& rel, const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
      bytes.push_back(char(c & 0xFF));
      bytes.push_back(char(c >> 8));
    }
    put(rel, bytes);
  }
};

TEST_F(hyperv_mng_util_test, TextsAndFolders) {
  char16_t* out = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(hyperv_mng_util_c::convertToWidechar(nullptr, out), 0);
  EXPECT_EQ(out, nullptr);
  struct {
    const char* text;
    int32_t units;
    std::u16string wide;
  } rows[] = {{"", 1, u""}, {"VM", 3, u"VM"}, {"\xc3\xa9t\xc3\xa9", 4, u"\u00e9t\u00e9"}};
  for (const auto& r : rows) {
    ASSERT_EQ(hyperv_mng_util_c::convertToWidechar(r.text, out), r.units) << r.text;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out), r.wide);
    delete[] out;
  }

  utl_stream_c folder;
  {
    env_scope_c none("ProgramData", "");
    folder << "X";
    EXPECT_FALSE(hyperv_mng_util_c::get_hyperv_vm_folder(folder));
    EXPECT_STREQ(folder.c_str(), "X");
  }
  env_scope_c data("ProgramData", "C:\\ProgramData");
  ASSERT_TRUE(hyperv_mng_util_c::get_hyperv_vm_folder(folder));
  EXPECT_STREQ(folder.c_str(), "XC:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Virtual Machines");
  utl_stream_c snapshots;
  ASSERT_TRUE(hyperv_mng_util_c::get_hyperv_snapshot_folder(snapshots));
  EXPECT_STREQ(snapshots.c_str(), "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Snapshots");
}

TEST_F(hyperv_mng_util_test, DefinitionLinks) {
  put("VMs/g.xml", "<x/>");
  plat::make_dirs(host("links"));
  // The same file in another case: nothing to make.
  EXPECT_TRUE(hyperv_mng_util_c::create_VM_link("C:\\VMs\\g.xml", "c:\\vms\\G.XML"));
  struct stat st {};
  ASSERT_EQ(::lstat(host("VMs/g.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Made, then made again over what holds its name.
  for (bool again : {false, true}) {
    SCOPED_TRACE(again);
    if (again) {
      ::unlink(host("links/g.xml").c_str());
      put("links/g.xml", "stale");
    }
    ASSERT_TRUE(hyperv_mng_util_c::create_VM_link("C:\\VMs\\g.xml", "C:\\links\\g.xml"));
    ASSERT_EQ(::lstat(host("links/g.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(content("links/g.xml"), "<x/>");
  }
}

TEST_F(hyperv_mng_util_test, DefinitionFilesReadAsUtf8) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  definition("VMs/a.xml", u"<c>\u00e9</c>");
  std::unique_ptr<char[]> text(hyperv_mng_util_c::load_VM_config_in_utf8("C:\\VMs\\a.xml"));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "<c>\xc3\xa9</c>");
  EXPECT_TRUE(clock.pauses.empty());

  put("VMs/empty.xml", "");
  EXPECT_EQ(std::unique_ptr<char[]>(hyperv_mng_util_c::load_VM_config_in_utf8("C:\\VMs\\empty.xml")), nullptr);
  EXPECT_TRUE(clock.pauses.empty());
  // Missing: ten tries a second apart.
  EXPECT_EQ(std::unique_ptr<char[]>(hyperv_mng_util_c::load_VM_config_in_utf8("C:\\VMs\\none.xml")), nullptr);
  EXPECT_EQ(clock.pauses, std::vector<uint32_t>(10, 1000));

  struct {
    std::u16string xml;
    bool connected;
    const char* mac;  // after "m"
  } rows[] = {
      {u"<c><IsConnected type=\"bool\">True</IsConnected><MacAddress>00155D010203</MacAddress></c>", true,
       "m00155D010203"},
      {u"<c><IsConnected>true</IsConnected></c>", true, "m"},
      {u"<c><IsConnected>False</IsConnected><MacAddress/></c>", false, "m"},
      {u"<c><IsConnected>Truest</IsConnected></c>", false, "m"},
      {u"<c><IsConnected>True", false, "m"},
  };
  // Hyper-V writes the declaration of its UTF-16 form.
  for (const auto& r : rows) {
    definition("VMs/n.xml", u"<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>" + r.xml);
    utl_stream_c mac;
    mac << "m";
    EXPECT_EQ(hyperv_mng_util_c::is_VM_connected("C:\\VMs\\n.xml", mac), r.connected);
    EXPECT_STREQ(mac.c_str(), r.mac);
  }
}

TEST_F(hyperv_mng_util_test, MachinesByTheirName) {
  const std::string guid = "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60";
  for (int32_t os : {7, 11}) {
    SCOPED_TRACE(os);
    const std::string dir = _root + "/cim/root/virtualization" + (os == 11 ? "/v2" : "");
    plat::make_dirs(dir);
    std::ofstream(dir + "/instances.xml") << "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"Name\" "
                                             "TYPE=\"string\"><VALUE>"
                                          << guid << "</VALUE></PROPERTY></INSTANCE></CIM>";
    std::ofstream(dir + "/queries.log");
    hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
    EXPECT_TRUE(util.get_VM_object(guid.c_str()));
    EXPECT_FALSE(util.get_VM_object("4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F61"));
    EXPECT_FALSE(util.get_VM_object((guid + "' or Name like '%").c_str()));
    std::ifstream before(dir + "/queries.log");
    const std::string asked((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    // No identifier, no connection.
    std::ofstream(dir + "/queries.log", std::ios::trunc);
    EXPECT_FALSE(util.get_VM_object(""));
    EXPECT_FALSE(util.get_VM_object(nullptr));
    std::ifstream after(dir + "/queries.log");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), "");
    EXPECT_NE(asked.find("Msvm_ComputerSystem"), std::string::npos) << asked;
  }
}

}  // namespace
