// Site copy between hosts: sites matched by their description, the
// site-list file written from initialisation data and applied to a target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "iis/metabase.h"
#include "iis_world.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/digest.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Runs iis_auto_config_c against a small metabase and checks which sites are found, replaced,
// refused or written out. The static helpers nest to build the input: utf16 and b64 encode a
// value, item wraps it, site joins the items into a key, and list_file puts the keys into a file
// on the host. Results are read back from the metabase or from the written file.
class iis_site_copy_test : public iis_world {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    iis_world::SetUp();
    seed();
  }
  // Kept apart from SetUp because the refusal test needs the same start again for each of its
  // cases.
  void seed() {
    // Two sites described "Shop" (3 enumerated last), one "shop".
    metabase({{"/LM/W3SVC", "IIsWebService", {}},
              {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "Shop"}}},
              {"/LM/W3SVC/3", "IIsWebServer", {{"ServerComment", "Shop"}}},
              {"/LM/W3SVC/3/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/three"}}},
              {"/LM/W3SVC/4", "IIsWebServer", {{"ServerComment", "shop"}}}});
  }
  // Two bytes per character, low byte first, and two zero bytes at the end: "AB" becomes six
  // bytes. It holds for ASCII only, since the high byte is fixed at zero.
  static std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out + std::string(2, '\0');
  }
  static std::string b64(const std::string& bytes) {
    utl_stream_c s;
    base64_encode_block(bytes.data(), bytes.size(), s);
    return s.c_str();
  }
  static std::string item(uint32_t id, uint32_t type, const std::string& bytes) {
    // MDDataLen counts the bytes before base64, so it is smaller than the length of the MDData
    // text.
    return "<Data MDIdentifier=\"" + std::to_string(id) + "\" MDAttributes=\"0\" MDUserType=\"1\" MDDataType=\"" +
           std::to_string(type) + "\" MDDataLen=\"" + std::to_string(bytes.size()) + "\" MDData=\"" + b64(bytes) +
           "\"/>";
  }
  // A site key with its type, comment and automatic start on.
  static std::string site(int id, const std::string& comment) {
    // The comment goes into the markup unescaped, so it must hold no quotes or angle brackets. The
    // numbers are built with an explicit length of 4, as a plain literal would end at its first
    // zero byte.
    return "<MDKey MDPath=\"/LM/W3SVC/" + std::to_string(id) + "/\" Comment=\"" + comment + "\">" +
           item(1002, 2, utf16("IIsWebServer")) + item(1015, 2, utf16(comment)) +
           item(1016, 1, std::string("\x02\0\0\0", 4)) + item(1017, 1, std::string("\x01\0\0\0", 4)) + "</MDKey>";
  }
  std::string list_file(const std::string& num, const std::string& keys) {
    // Overwrites the same file on each call, so a path returned earlier then leads to the new
    // content.
    write("sites.xml", "<?xml version=\"1.0\"?>\n<ROOTNODE><site_list site_list_num=\"" + num + "\">" + keys +
                           "</site_list></ROOTNODE>\n");
    return plat::host_path("sites.xml");
  }
};

}  // namespace

TEST_F(iis_site_copy_test, sites_are_found_by_their_exact_description) {
  iis_auto_config_c config;
  ASSERT_TRUE(config.init("localhost", "localhost"));
  char16_t service[256] = {}, key[256] = {};
  // Site 9 does not exist; the path only leads to its service, which comes back as /LM/W3SVC.
  ASSERT_TRUE(config.find_site_by_comment(u"Shop", u"/LM/W3SVC/9", service, key));
  EXPECT_EQ(std::u16string(service), u"/LM/W3SVC");
  EXPECT_EQ(std::u16string(key), u"3");  // the last of two
  EXPECT_TRUE(config.find_site_by_comment(u"shop", u"/LM/W3SVC", service, key));
  EXPECT_EQ(std::u16string(key), u"4");
  // Neither "Shop" nor "shop" answers to "SHOP": case counts.
  EXPECT_FALSE(config.find_site_by_comment(u"SHOP", u"/LM/W3SVC", service, key));
  EXPECT_FALSE(config.find_site_by_comment(u"Shop", u"/LM/OTHER", service, key));
}

TEST_F(iis_site_copy_test, site_list_file_applied_and_sites_stopped) {
  iis_auto_config_c config;
  ASSERT_TRUE(config.init("localhost", "localhost"));
  utl_stream_c report;
  // Applying nothing is still a success, so the return value alone does not tell whether sites
  // were written.
  EXPECT_TRUE(config.exec_cmd_from_cfg_xml(list_file("0", site(5, "Shop")).c_str(), report));
  EXPECT_EQ(loaded().find("/LM/W3SVC/5"), nullptr);  // a count of 0 applies nothing

  // The ROOT key stands beside its site and not inside it; its full path puts it in place.
  const std::string keys = site(5, "Shop") +
                           "<MDKey MDPath=\"/LM/W3SVC/5/ROOT/\">" + item(3001, 2, utf16("/srv/five")) + "</MDKey>" +
                           site(6, "Other");
  EXPECT_TRUE(config.exec_cmd_from_cfg_xml(list_file("1", keys).c_str(), report)) << report.c_str();
  iis::metabase_c mb = loaded();
  EXPECT_EQ(mb.find("/LM/W3SVC/3"), nullptr);  // the same description under another id
  EXPECT_EQ(mb.find("/LM/W3SVC/3/ROOT"), nullptr);
  // Site 2 is also described "Shop" but stays: one incoming site displaces one match, the last, as
  // in the look-up. Site 4 differs in case.
  EXPECT_NE(mb.find("/LM/W3SVC/2"), nullptr);
  EXPECT_NE(mb.find("/LM/W3SVC/4"), nullptr);
  EXPECT_EQ(key("/LM/W3SVC/5/ROOT", "Path"), "/srv/five");
  for (const char* s : {"/LM/W3SVC/5", "/LM/W3SVC/6"}) {
    // The file had automatic start on, so this 0 shows that the sites are switched off after being
    // written.
    EXPECT_EQ(key(s, "ServerAutoStart"), "0") << s;
    EXPECT_EQ(key(s, "ServerState"), iis::state_stopped) << s;
  }
  EXPECT_FALSE(config.exec_cmd_from_cfg_xml(plat::host_path("missing.xml").c_str(), report));
}

TEST_F(iis_site_copy_test, an_existing_description_refused_when_asked) {
  // Refused means site 7 is not created and site 3 stays; replaced means 7 is created and 3 goes.
  // In the last case neither holds, and both sites exist side by side.
  struct {
    const char* root_attributes;
    const char* comment;
    bool refused, replaced;
  } const cases[] = {{" error_if_exist=\"0\"", "Shop", true, false},  // a value, even 0, counts as set
                     {" error_if_exist=\"\"", "Shop", false, true},
                     {" error_if_exist=\"1\"", "SHOP", false, false}};  // no match by case
  for (const auto& c : cases) {
    // The case before may have removed site 3 or added site 7.
    seed();
    xml_tree_c tree;
    ASSERT_TRUE(tree.load_from_str(("<ROOTNODE" + std::string(c.root_attributes) + ">" + site(7, c.comment) +
                                    "</ROOTNODE>").c_str(), false, true));
    // A copy on the heap, because apply_document takes ownership while the tree keeps its own
    // root.
    auto* root = new xml_item_c(*tree.root(), true);  // the object takes it
    iis_auto_config_c config;
    ASSERT_TRUE(config.init("localhost", "localhost"));
    // The refusal shows as text on standard output, so only this one call is captured.
    testing::internal::CaptureStdout();
    config.apply_document(root);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("already exists") != std::string::npos, c.refused) << c.root_attributes << printed;
    EXPECT_EQ(loaded().find("/LM/W3SVC/7") == nullptr, c.refused) << c.root_attributes;
    EXPECT_EQ(loaded().find("/LM/W3SVC/3") == nullptr, c.replaced) << c.root_attributes;
  }
}

TEST_F(iis_site_copy_test, init_data_into_a_site_list_file) {
  xml_tree_c init;
  ASSERT_TRUE(init.load_from_str("<x><system_information_initialization_data><site_list site_list_num=\"1\">"
                                 "<site level=\"/LM/W3SVC/3\"/><site level=\"/LM/W3SVC/2\"/>"
                                 "</site_list></system_information_initialization_data></x>",
                                 false, true));
  iis_auto_config_c config;
  // Writing the list needs the source host alone, so no target is named.
  ASSERT_TRUE(config.init("localhost", nullptr));
  const std::string file = plat::host_path("out.xml");
  ASSERT_TRUE(config.read_init_params(init.root(), file.c_str()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, which holds metabase data.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  xml_tree_c out;
  ASSERT_TRUE(out.load(file.c_str()));
  xml_item_c* list = out.root()->child_named("site_list");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->attribute_text("site_list_num"), "1");
  std::vector<std::string> paths;
  // The keys are siblings in the file, so a walk along one level meets the site and its ROOT
  // alike.
  for (xml_item_c* k = list->first_child_item(); k; k = k->next_sibling_item()) paths.push_back(k->attribute_text("MDPath"));
  EXPECT_EQ(paths, (std::vector<std::string>{"/LM/W3SVC/3", "/LM/W3SVC/3/ROOT/"}));  // the first one only
  xml_tree_c bare;
  ASSERT_TRUE(bare.load_from_str("<x/>", false, true));
  // A document without the initialisation data is refused.
  EXPECT_FALSE(config.read_init_params(bare.root(), file.c_str()));
}
