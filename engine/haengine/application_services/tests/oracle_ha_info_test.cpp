// The Oracle record of the host HA information: instances matched against
// the host's Oracle installation, the server program's version and bit mode
// from crafted images, and the record's document.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/app_record_services.h"
#include "application_services/oracle_ha_info.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "scenario_conf/db_conf.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// An image that cannot be opened comes back as an empty string; callers that index into it need at
// least 64 bytes.
std::string ora_test_image() {
  std::ifstream in(std::string(HA_ORA_FIXTURES) + "/oracle.exe", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes 60 to 63 of the DOS header hold the offset of the PE header, lowest byte first: 80 00 00
// 00 is 128. Each char goes through uint8_t, since a signed char of 0x80 or more would otherwise
// spread ones into the higher bytes.
uint32_t ora_test_header_offset(const std::string& image) {
  return uint32_t(uint8_t(image[60])) | uint32_t(uint8_t(image[61])) << 8 | uint32_t(uint8_t(image[62])) << 16 |
         uint32_t(uint8_t(image[63])) << 24;
}

// The image as a 32-bit program: the i386 machine word.
std::string ora_test_32bit(std::string image) {
  // The four bytes skipped are the signature "PE\0\0"; the machine word follows it. i386 is
  // 0x014C, stored as 4C 01.
  const uint32_t at = ora_test_header_offset(image) + 4;
  image[at] = '\x4c';
  image[at + 1] = '\x01';
  return image;
}

// The reverse of ora_test_header_offset: 64 is written as 40 00 00 00. Only the pointer changes;
// the header itself stays where it was.
std::string ora_test_with_offset(std::string image, uint32_t offset) {
  for (int i = 0; i < 4; ++i) image[60 + i] = char(offset >> (8 * i));
  return image;
}

// The application-service manager's Oracle lists of the test.
class ora_test_services_c : public app_record_services_i {
 public:
  bool mssql_services(const char*, std::vector<std::string>&) override { return false; }
  bool oracle_services(const char* sid, std::vector<std::string>& names) override {
    // A null sid asks for every Oracle service. It is noted as "(all)" and answered from the list
    // stored under the empty name.
    asked.push_back(sid ? sid : "(all)");
    auto it = lists.find(sid ? sid : "");
    // A sid without a list is a failure and leaves names untouched, which is not the same as an
    // empty list.
    if (it == lists.end()) return false;
    names.insert(names.end(), it->second.begin(), it->second.end());
    return true;
  }
  bool vcenter_services(db_conf_c*, std::vector<std::string>&) override { return false; }
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<std::string> asked;
};

class oracle_ha_record : public host_root_fixture {
 protected:
  // Creates the folder part of rel and then the file. rel needs a slash: without one, the whole of
  // it would be taken for the folder.
  void place(const std::string& rel, const std::string& content) {
    plat::make_dirs(host(rel.substr(0, rel.rfind('/'))));
    put(rel, content);
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    // Set before the registry values are written, because reg() addresses the 64-bit view.
    plat::reg_set_64bit_system(true);
    reg("SOFTWARE\\ORACLE", "inst_loc", plat::REG_SZ, "C:\\Program Files\\Oracle\\Inventory");
    reg("SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", "ORACLE_HOME", plat::REG_SZ, "C:\\oracle\\ora11");
    reg("SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", "ORACLE_BASE", plat::REG_SZ, "C:\\oracle");
    reg("SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", "ORA_orcl_AUTOSTART", plat::REG_EXPAND_SZ, "TRUE");
    // The service and the AUTOSTART value spell the sid "orcl" while the test's tree says "ORCL",
    // so the match between them has to ignore case.
    ASSERT_TRUE(plat::scm::create_service({"OracleServiceorcl", "Oracle orcl", "c:\\oracle\\ora11\\bin\\ORACLE.EXE orcl"}));
    ASSERT_TRUE(plat::scm::start_service("OracleServiceorcl", {}));
  }
  void TearDown() override {
    // Leaves the setting as SetUp made it, since it is not part of the host root that the base
    // fixture clears.
    plat::reg_set_64bit_system(true);
    host_root_fixture::TearDown();
  }
  // KEY_WOW64_64KEY picks the 64-bit view of the registry explicitly. The size passed is in bytes
  // and counts the closing null.
  void reg(const std::string& path, const std::string& name, uint32_t type, const std::string& value) {
    plat::hkey_t h = nullptr;
    const std::u16string p = plat::utf8_to_utf16(path), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, p.c_str(), plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY,
                                   &h, nullptr),
              0u);
    ASSERT_EQ(plat::reg_set_value(h, n.c_str(), type, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
    plat::reg_close_key(h);
  }
};

std::string ora_test_doc(const oracle_ha_info_c& record) {
  xml_tree_c tree;
  tree.add_child(new xml_item_c("System_information_data"), nullptr, true);
  EXPECT_TRUE(record.save_to_xml(tree.root()));
  utl_stream_c text;
  tree.save_to_stream(text, false);
  return text.c_str();
}

}  // namespace

// ORCL takes the discovered orcl's home and base; test, which discovery
// does not know, is looked up by its own name and found nowhere.
TEST_F(oracle_ha_record, CheckedInstancesTakeTheDiscoveredHomesAndThePrograms) {
  // The home C:\oracle\ora11 lies at oracle/ora11 under the test's host root, and the server
  // program is looked for in its BIN folder.
  place("oracle/ora11/BIN/oracle.exe", ora_test_image());
  db_conf_c tree;
  utl_stream_c text;
  text << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"Oracle\">"
          "<data type=\"dbinstance\" name=\"ORCL\" checked=\"True\"/>"
          "<data type=\"dbinstance\" name=\"skipped\" checked=\"False\"/>"
          "<data type=\"dbinstance\" name=\"test\"/></data>";
  ASSERT_TRUE(tree.load_from_text(text));
  ora_test_services_c services;
  // The map is searched by exact spelling, so this list is found only if the record passes the sid
  // as the tree writes it. "test" has no list and gets a failure.
  services.lists["ORCL"] = {"OracleServiceorcl", "OracleJobSchedulerORCL"};
  oracle_ha_info_c record;
  // Captures from here on, so it has to exist before init writes its messages.
  trace_capture_c trace;
  record.init(&tree, &services);
  ASSERT_EQ(record.instances.size(), 2u);
  const oracle_ha_inst_c& orcl = *record.instances[0];
  const oracle_ha_inst_c& test = *record.instances[1];
  // The unchecked instance is passed over before any question is asked about it.
  EXPECT_EQ(services.asked, (std::vector<std::string>{"ORCL", "test"}));
  EXPECT_EQ(orcl.name, "ORCL");
  // Drive letter in lower case and forward slashes, although the registry value reads
  // C:\oracle\ora11.
  EXPECT_EQ(orcl.home, "c:/oracle/ora11");
  EXPECT_NE(orcl.base, "");
  // Version and release are read from the program image placed above, not from the registry key's
  // name.
  EXPECT_EQ(orcl.version, 11u);
  EXPECT_EQ(orcl.release, 2u);
  EXPECT_EQ(orcl.bit_mode, "64-bit");
  ASSERT_EQ(orcl.services.size(), 2u);
  EXPECT_TRUE(orcl.services[0]->running);
  EXPECT_EQ(orcl.services[0]->start_type, 2);
  // Not installed: disabled as the service manager reports it, not running.
  EXPECT_FALSE(orcl.services[1]->running);
  EXPECT_EQ(orcl.services[1]->start_type, 4);
  EXPECT_EQ(test.name, "test");
  // An instance that cannot be matched is still listed, under its name only; the failure appears
  // in the trace.
  EXPECT_EQ(test.home, "");
  EXPECT_EQ(test.base, "");
  EXPECT_EQ(test.version, 0u);
  EXPECT_EQ(test.bit_mode, "");
  EXPECT_TRUE(trace.holds("Init Oracle HA info - Fail to get Oracle Home/Base path"));

  // No instance checked: one instance for every Oracle service of the host,
  // its home that of the first service listed.
  services.lists[""] = {"OracleServiceorcl"};
  db_conf_c none;
  utl_stream_c empty;
  empty << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"Oracle\"/>";
  ASSERT_TRUE(none.load_from_text(empty));
  oracle_ha_info_c all;
  all.init(&none, &services);
  ASSERT_EQ(all.instances.size(), 1u);
  // The instance that stands for the whole host has no sid, so its name stays empty.
  EXPECT_EQ(all.instances[0]->name, "");
  EXPECT_EQ(all.instances[0]->home, "c:/oracle/ora11");
  EXPECT_EQ(all.instances[0]->version, 11u);
  EXPECT_EQ(services.asked.back(), "(all)");
  oracle_ha_info_c nothing;
  // Without a tree nothing is gathered, unlike a tree in which no instance is checked.
  nothing.init(nullptr, &services);
  EXPECT_TRUE(nothing.instances.empty());
}

TEST_F(oracle_ha_record, BitModeOfTheServerProgram) {
  const std::string image = ora_test_image();
  // Guards the cases below, which cut the image and write at fixed offsets; an unreadable fixture
  // stops the test here.
  ASSERT_GT(image.size(), 400u);
  const uint32_t header = ora_test_header_offset(image);
  // Each damaged image fails at a different step: the "MZ" mark, the header offset, the bounds of
  // the header, the PE signature. With the offset 0xFFFFFFF0, adding 16 or more in 32 bits would
  // wrap round to a small number and seem to lie inside the image.
  const struct {
    const char* what;
    std::string image;
    const char* mode;  // null: unreadable
  } cases[] = {
      {"64-bit", image, "64-bit"},
      {"32-bit", ora_test_32bit(image), "32-bit"},
      {"cut inside the header", image.substr(0, header + 100), nullptr},
      {"cut inside the DOS header", image.substr(0, 50), nullptr},
      {"header offset past the end", ora_test_with_offset(image, uint32_t(image.size()) + 8), nullptr},
      {"header offset near 4 GiB", ora_test_with_offset(image, 0xFFFFFFF0u), nullptr},
      {"no MZ", "ZM" + image.substr(2), nullptr},
      {"no PE signature", ora_test_with_offset(image, 64), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand, so a success that forgot to set the mode would be noticed. After a
    // failure the content is not checked.
    std::string mode = "stale";
    EXPECT_EQ(oracle_ha_n::pe_bit_mode(c.image, &mode), c.mode != nullptr);
    if (c.mode) EXPECT_EQ(mode, c.mode);
    // The same image again through the file reader, which has to agree with the in-memory check in
    // every case.
    place("bits/oracle.exe", c.image);
    std::string from_file;
    EXPECT_EQ(oracle_ha_n::pe_file_bit_mode(host("bits/oracle.exe"), &from_file), c.mode != nullptr);
    if (c.mode) EXPECT_EQ(from_file, c.mode);
  }

  // A 32-bit program through the instance; a home without one.
  place("ora32/BIN/oracle.exe", ora_test_32bit(image));
  oracle_ha_inst_c inst;
  EXPECT_TRUE(inst._get_ora_ver_bitmode("C:/ora32"));
  EXPECT_EQ(inst.bit_mode, "32-bit");
  EXPECT_EQ(inst.version, 11u);
  oracle_ha_inst_c missing;
  trace_capture_c trace;
  // The home is kept even though it holds no server program; only version, release and bit mode
  // stay at their defaults.
  missing.init("ORCL", "C:/nothing", "C:/base");
  EXPECT_EQ(missing.home, "C:/nothing");
  EXPECT_EQ(missing.version, 0u);
  EXPECT_EQ(missing.release, 0u);
  EXPECT_EQ(missing.bit_mode, "");
  EXPECT_TRUE(trace.holds("Fail to get Oracle version and bitmode: Unable to find 'C:/nothing/BIN/oracle.exe'"));
  EXPECT_TRUE(trace.holds("Init Oracle HA info - Unable to get Oracle version and bitmode"));
  EXPECT_STREQ(oracle_ha_n::release_name(10), "10g");
  // A version without a known name gives an empty string, not null.
  EXPECT_STREQ(oracle_ha_n::release_name(12), "");
}

TEST(oracle_ha_document, InstancesAndServicesReadBack) {
  oracle_ha_info_c record;
  auto inst = std::make_unique<oracle_ha_inst_c>();
  inst->name = "ORCL";
  auto s = std::make_unique<oracle_ha_inst_c::service_c>();
  s->name = "OracleServiceORCL";
  s->running = true;
  // With running set, the word becomes 0x10000 + 2 = 65538, the service_int expected in the text
  // below.
  s->start_type = 2;
  inst->services.push_back(std::move(s));
  inst->home = "c:/oracle/ora11";
  inst->base = "c:/oracle";
  inst->version = 11;
  inst->release = 2;
  inst->bit_mode = "64-bit";
  record.instances.push_back(std::move(inst));
  const std::string text = ora_test_doc(record);
  EXPECT_NE(text.find("<service name=\"OracleServiceORCL\" status=\"Running\" startup_type=\"Automatic\" "
                      "service_int=\"65538\""),
            std::string::npos)
      << text;
  xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_str(text.c_str(), false, true));
  oracle_ha_info_c back;
  ASSERT_TRUE(back.read_from_xml(tree.root()));
  // Writing the record that was read must give the same text, which covers all written values at
  // once.
  EXPECT_EQ(ora_test_doc(back), text);
  ASSERT_EQ(back.instances.size(), 1u);
  EXPECT_TRUE(back.instances[0]->services[0]->running);
  EXPECT_EQ(back.instances[0]->services[0]->start_type, 2);

  // Only a high half of 1 means running; "oracle" of another case is no
  // instance; an instance without "oracle_base" keeps its defaults.
  xml_tree_c odd;
  // 131075 is 0x20003: the low half gives start type 3, but the high half is 2 and so does not
  // count as running. The second service has no service_int at all.
  ASSERT_TRUE(odd.load_from_str(
      "<r><Oracle inst_name=\"A\"><services_list><service name=\"s2\" service_int=\"131075\"/>"
      "<service name=\"none\"/></services_list></Oracle>"
      "<oracle inst_name=\"B\"><services_list/></oracle>"
      "<Oracle inst_name=\"C\"/></r>",
      false, true));
  ASSERT_TRUE(back.read_from_xml(odd.root()));
  // A and C; B is left out because its element name begins with a small letter.
  ASSERT_EQ(back.instances.size(), 2u);
  const oracle_ha_inst_c& a = *back.instances[0];
  EXPECT_EQ(a.name, "A");
  ASSERT_EQ(a.services.size(), 2u);
  EXPECT_FALSE(a.services[0]->running);
  EXPECT_EQ(a.services[0]->start_type, 3);
  EXPECT_FALSE(a.services[1]->running);
  // The start type of a service whose word is absent; it lies outside the range 0 to 4 that
  // Windows defines.
  EXPECT_EQ(a.services[1]->start_type, 5);
  EXPECT_EQ(a.home, "");
  EXPECT_EQ(a.base, "");
  EXPECT_EQ(a.version, 0u);
  // C has no "services_list": read as far as it goes, still listed.
  EXPECT_EQ(back.instances[1]->name, "C");
  oracle_ha_inst_c lone;
  // The third child is C. Read on its own it reports failure for want of "services_list", whereas
  // the record above listed it and still returned true.
  EXPECT_FALSE(lone.read_from_xml(odd.root()->first_child_item()->next_sibling_item()->next_sibling_item()));
}
