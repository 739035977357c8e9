// The IIS configuration document: connection, export of sites, pools and the
// rest of a host's keys, and its import into a host's metabase.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "iis/metabase.h"
#include "iis_world.h"
#include "platform/deploy_secret.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::string b64(const std::string& bytes) {
  utl_stream_c s;
  base64_encode_block(bytes.data(), bytes.size(), s);
  return s.c_str() ? s.c_str() : "";
}
std::string dword_b64(uint32_t v) { return b64(std::string(reinterpret_cast<const char*>(&v), 4)); }

class iis_auto_config_test : public iis_world {
 protected:
  // Sites 1 and 2 share pool P, site 9 uses pool Q; pool R has its own
  // pipeline mode (item 9041); site 1 starts by itself.
  void host() {
    metabase({
        {"/LM", "IIS_ROOT", {}},
        {"/LM/W3SVC", "IIsWebService", {}},
        {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "One"}, {"AppPoolId", "P"}, {"ServerAutoStart", "1"}}},
        {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/one"}}},
        {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "Two"}, {"AppPoolId", "P"}}},
        {"/LM/W3SVC/9", "IIsWebServer", {{"ServerComment", "Nine"}, {"AppPoolId", "R"}}},
        {"/LM/W3SVC/AppPools", "IIsApplicationPools", {}},
        {"/LM/W3SVC/AppPools/P", "IIsApplicationPool", {}},
        {"/LM/W3SVC/AppPools/R", "IIsApplicationPool", {{"#9041", "1"}}},
        {"/LM/MSFTPSVC", "IIsFtpService", {}},
    });
  }
  static std::vector<std::string> md_paths(xml_item_c* root) {
    std::vector<std::string> out;
    for (xml_item_c* k = root->first_child_item(); k; k = k->next_sibling_item())
      if (k->name_equals("MDKey")) out.push_back(k->attribute_text("MDPath"));
    return out;
  }
  static xml_item_c* md_key(xml_item_c* root, const std::string& path) {
    for (xml_item_c* k = root->first_child_item(); k; k = k->next_sibling_item())
      if (k->name_equals("MDKey") && path == k->attribute_text("MDPath")) return k;
    return nullptr;
  }
  static std::map<uint32_t, std::string> items(xml_item_c* key) {
    std::map<uint32_t, std::string> out;
    for (xml_item_c* d = key ? key->first_child_item() : nullptr; d; d = d->next_sibling_item())
      out[std::stoul(d->attribute_text("MDIdentifier"))] = d->attribute_text("MDData");
    return out;
  }
  static xml_item_c* data(xml_item_c* key, uint32_t id, uint32_t type, const std::string& bytes) {
    auto* d = new xml_item_c("Data");
    d->set_attribute("MDIdentifier", id);
    d->set_attribute("MDAttributes", 0u);
    d->set_attribute("MDUserType", 1u);
    d->set_attribute("MDDataType", type);
    d->set_attribute("MDDataLen", static_cast<unsigned>(bytes.size()));
    d->set_attribute("MDData", b64(bytes).c_str());
    xml_tree_attach(d, key);
    return d;
  }
  static xml_item_c* key_of(xml_item_c* root, const char* path, const char* comment = nullptr) {
    auto* k = new xml_item_c("MDKey");
    k->set_attribute("MDPath", path);
    if (comment) k->set_attribute("Comment", comment);
    xml_tree_attach(k, root);
    return k;
  }
  static std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out + std::string(2, '\0');
  }
  static std::string site(int id, const std::string& name, const std::string& bindings, const std::string& ftp) {
    return "<site name=\"" + name + "\" id=\"" + std::to_string(id) + "\"><bindings>" + bindings + "</bindings>" +
           ftp + "</site>";
  }
  std::vector<std::string> _pools;
};

}  // namespace

TEST_F(iis_auto_config_test, connection_and_conversions) {
  {
    iis_auto_config_c none;
    EXPECT_TRUE(none.init(nullptr, nullptr));
    xml_item_c root("ROOTNODE");
    EXPECT_FALSE(none.to_xml(&root, {"/LM/W3SVC/1"}, nullptr));  // nothing connected
    none.release();
    none.release();
  }
  iis_auto_config_c remote;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(remote.init("host-nobody-knows", nullptr));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("ERROR: CoGetClassObject Failed! Error: 0x800706BA"), std::string::npos) << printed;
  EXPECT_NE(printed.find("IIS is not installed on \"host-nobody-knows\""), std::string::npos);

  EXPECT_EQ(iis_auto_config_c::_to_std_wstring("\xff\xfe bad"), u"");
  EXPECT_EQ(iis_auto_config_c::_to_std_wstring(""), u"");
  EXPECT_EQ(iis_auto_config_c::_to_std_wstring(nullptr), u"");
  EXPECT_EQ(iis_auto_config_c::_to_std_wstring("Caf\xc3\xa9"), u"Caf\u00e9");
  EXPECT_EQ(iis_auto_config_c::_to_std_str(u"Caf\u00e9"), "Caf\xc3\xa9");
  EXPECT_EQ(iis_auto_config_c::_to_std_str(nullptr), "");

  struct {
    const char* path;
    const char16_t* prefix;
    bool site;
  } const sites[] = {{"/LM/W3SVC/1", u"/LM/W3SVC/", true},   {"/LM/W3SVC/9", u"/LM/W3SVC/", false},
                     {"/lm/w3svc/8/ROOT", u"/LM/W3SVC/", true}, {"/LM/W3SVC/", u"/LM/W3SVC/", false},
                     {"/LM/W3SVC/0", u"/LM/W3SVC/", false},     {"/LM/MSFTPSVC/2", u"/LM/W3SVC/", false}};
  for (const auto& c : sites)
    EXPECT_EQ(iis_auto_config_c::_is_site_key(iis_auto_config_c::_to_std_wstring(c.path), c.prefix), c.site) << c.path;
  EXPECT_FALSE(iis_auto_config_c::_is_app_pool_key(u"/LM/W3SVC/AppPools/"));
  EXPECT_TRUE(iis_auto_config_c::_is_app_pool_key(u"/lm/w3svc/apppools/P"));
}

TEST_F(iis_auto_config_test, version_by_host) {
  host();
  struct {
    int major, minor;  // negative: no version values
    const char* version;
  } const cases[] = {{10, 0, "655360"}, {7, 5, "458757"}, {6, 0, "393216"}, {-1, 0, "393216"}};
  for (const auto& c : cases) {
    if (c.major < 0)
      no_version();
    else
      version(c.major, c.minor);
    iis_auto_config_c config;
    ASSERT_TRUE(config.init("localhost", nullptr));
    xml_item_c root("ROOTNODE");
    config.to_xml(&root, {}, nullptr);
    EXPECT_STREQ(root.attribute_text("version"), c.version);
    EXPECT_TRUE(md_paths(&root).empty());  // an empty site list reads no keys
  }
}

TEST_F(iis_auto_config_test, export_of_sites_and_their_pools) {
  host();
  version(7, 5);
  apphost(site(1, "One", "<binding protocol=\"http\" bindingInformation=\"*:80:\"/>"
                         "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"/>"
                         "<binding protocol=\"https\" bindingInformation=\"*:443:\"/>",
               "<ftpServer serverAutoStart=\"true\" State=\"1\" logFile=\"x\"/>") +
          site(2, "Two", "<binding protocol=\"http\" bindingInformation=\"*:81:\"/>", "") +
          site(9, "Nine", "<binding protocol=\"http\" bindingInformation=\"*:82:\"/>", ""));
  iis_auto_config_c config;
  ASSERT_TRUE(config.init("localhost", nullptr));
  xml_item_c root("ROOTNODE");
  ASSERT_TRUE(config.to_xml(&root, {"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/9"}, &_pools));
  EXPECT_EQ(_pools, (std::vector<std::string>{"/LM/W3SVC/AppPools/P", "/LM/W3SVC/AppPools/R"}));
  EXPECT_EQ(md_paths(&root),
            (std::vector<std::string>{"/LM/W3SVC/1/", "/LM/W3SVC/1/ROOT/", "/LM/W3SVC/2/", "/LM/W3SVC/9/",
                                      "/LM/W3SVC/AppPools/P/", "/LM/W3SVC/AppPools/R/"}));
  // The key's items in ascending order, with the comment and every field.
  xml_item_c* one = md_key(&root, "/LM/W3SVC/1/");
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one->attribute_text("Comment"), "One");
  std::vector<std::string> ids;
  for (xml_item_c* d = one->first_child_item(); d; d = d->next_sibling_item()) ids.push_back(d->attribute_text("MDIdentifier"));
  EXPECT_EQ(ids, (std::vector<std::string>{"1002", "1015", "1017", "9101"}));
  xml_item_c* comment = one->first_child_item()->next_sibling_item();
  EXPECT_STREQ(comment->attribute_text("MDUserType"), "1");
  EXPECT_STREQ(comment->attribute_text("MDDataType"), "2");
  EXPECT_STREQ(comment->attribute_text("MDDataLen"), "8");
  EXPECT_EQ(comment->attribute_text("MDData"), b64(utf16("One")));
  // A 7.5 pool without its pipeline mode gets it, one with its own keeps it.
  EXPECT_EQ(items(md_key(&root, "/LM/W3SVC/AppPools/P/")).at(9041), "AAAAAA==");
  EXPECT_EQ(items(md_key(&root, "/LM/W3SVC/AppPools/R/")).at(9041), b64(utf16("1")));
  // The FTP part: every site's bindings but "http" and "https", the FTP
  // settings of the FTP site without its state, its sections' key.
  xml_item_c* extend = root.child_named("Extend");
  ASSERT_NE(extend, nullptr);
  xml_item_c* ftp = extend->child_named("ftpServer");
  ASSERT_NE(ftp, nullptr);
  EXPECT_EQ(md_paths(ftp), (std::vector<std::string>{"1", "2", "9"}));
  xml_item_c* site1 = md_key(ftp, "1");
  EXPECT_STREQ(site1->attribute_text("Comment"), "One");
  xml_item_c* bindings = site1->first_child_item();
  EXPECT_STREQ(bindings->attribute_text("MDData"), "bindings");
  xml_item_c* only = bindings->child_named("collection")->first_child_item();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->next_sibling_item(), nullptr);
  std::map<std::string, std::string> binding;
  for (xml_item_c* a = only->first_child_item(); a; a = a->next_sibling_item())
    binding[a->attribute_text("name")] = a->attribute_text("MDData");
  EXPECT_EQ(binding.at("protocol"), b64("ftp"));
  xml_item_c* settings = bindings->next_sibling_item();
  ASSERT_NE(settings, nullptr);
  EXPECT_STREQ(settings->attribute_text("MDData"), "ftpServer");
  std::map<std::string, std::string> types;
  for (xml_item_c* a = settings->first_child_item(); a; a = a->next_sibling_item())
    if (a->name_equals("attribute")) types[a->attribute_text("name")] = a->attribute_text("MDDataType");
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"logFile", "8"}, {"serverAutoStart", "11"}}));
  EXPECT_EQ(md_key(ftp, "2")->first_child_item()->child_named("collection")->first_child_item(), nullptr);
  EXPECT_EQ(md_key(ftp, "2")->first_child_item()->next_sibling_item(), nullptr);
  EXPECT_EQ(md_paths(extend->child_named("section")), (std::vector<std::string>{"1"}));
  EXPECT_STREQ(md_key(extend->child_named("section"), "1")->attribute_text("Comment"), "MACHINE/WEBROOT/APPHOST/One");

  version(6, 0);
  xml_item_c old("ROOTNODE");
  ASSERT_TRUE(config.to_xml(&old, {"/LM/W3SVC/1"}, &_pools));
  EXPECT_EQ(items(md_key(&old, "/LM/W3SVC/AppPools/P/")).count(9041), 0u);
  xml_item_c* no_ftp = old.child_named("Extend");  // IIS 6: no FTP service to read
  ASSERT_NE(no_ftp, nullptr);
  EXPECT_EQ(no_ftp->child_named("ftpServer")->first_child_item(), nullptr);
  EXPECT_EQ(no_ftp->child_named("section")->first_child_item(), nullptr);

  xml_item_c middle("ROOTNODE"), last("ROOTNODE");
  EXPECT_TRUE(config.to_xml(&middle, {"/LM/W3SVC/1", "/LM/W3SVC/5", "/LM/W3SVC/2"}, nullptr));
  EXPECT_FALSE(config.to_xml(&last, {"/LM/W3SVC/1", "/LM/W3SVC/5"}, nullptr));
  EXPECT_NE(md_key(&last, "/LM/W3SVC/1/"), nullptr);  // what was read stays
}

TEST_F(iis_auto_config_test, all_keys_leave_out_sites_and_pools) {
  host();
  iis_auto_config_c config;
  ASSERT_TRUE(config.init("localhost", nullptr));
  xml_item_c root("ROOTNODE");
  config.all_to_xml(&root);
  config.all_to_xml(nullptr);
  EXPECT_EQ(md_paths(&root), (std::vector<std::string>{"/LM", "/LM/MSFTPSVC/", "/LM/W3SVC/", "/LM/W3SVC/9/",
                                                       "/LM/W3SVC/AppPools/"}));
}

TEST_F(iis_auto_config_test, import_into_the_metabase) {
  metabase({{"/LM/W3SVC", "IIsWebService", {}},
            {"/LM/W3SVC/3", "IIsWebServer", {{"ServerComment", "Old"}}},
            {"/LM/W3SVC/3/ROOT/stale", "IIsWebDirectory", {}},
            {"/LM/W3SVC/4", "IIsWebServer", {}},
            {"/LM/W3SVC/4/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/four"}}}});
  xml_item_c root("ROOTNODE");
  root.set_attribute("version", "458757");
  xml_item_c* three = key_of(&root, "/LM/W3SVC/3/", "Three");
  data(three, 1002, 2, utf16("IIsWebServer"));
  data(three, 1015, 2, utf16("Three"));
  data(three, 1017, 1, std::string("\x01\0\0\0", 4));
  data(key_of(&root, "/LM/W3SVC/4/ROOT/", "Four root"), 3001, 2, utf16("/srv/new"));
  for (const char* skipped : {"/LM/W3SVC/1/", "/LM/W3SVC/1/ROOT/", "/LM/NNTPSVC/1/", "/lm/nntpsvc/2/"})
    data(key_of(&root, skipped), 1002, 2, utf16("IIsWebServer"));
  data(key_of(&root, "/LM/W3SVC/10/"), 1002, 2, utf16("IIsWebServer"));
  // Hostile keys: outside /LM, a parent part, an item over its bound.
  data(key_of(&root, "/XX/W3SVC/5/"), 1002, 2, utf16("IIsWebServer"));
  data(key_of(&root, "/LM/W3SVC/../5/"), 1002, 2, utf16("IIsWebServer"));
  data(key_of(&root, "/LM/W3SVC/6/"), 1002, 2, utf16("IIsWebServer"))->set_attribute("MDDataLen", "2000000");

  iis_auto_config_c config;
  ASSERT_TRUE(config.init(nullptr, "localhost"));
  EXPECT_NE(config._set_all_keys(&root, {"/LM/W3SVC/1"}), 0);  // the hostile keys are reported
  iis::metabase_c mb = loaded();
  EXPECT_EQ(mb.find("/LM/W3SVC/3/ROOT/stale"), nullptr);  // replaced by the dump's site
  EXPECT_EQ(key("/LM/W3SVC/3", "ServerComment"), "Three");
  EXPECT_EQ(key("/LM/W3SVC/3", "ServerAutoStart"), "0");
  EXPECT_EQ(key("/LM/W3SVC/4/ROOT", "Path"), "/srv/new");  // a deeper key deletes nothing
  EXPECT_NE(mb.find("/LM/W3SVC/4"), nullptr);
  EXPECT_EQ(mb.find("/LM/W3SVC/1"), nullptr);
  EXPECT_EQ(mb.find("/LM/W3SVC/1/ROOT"), nullptr);
  EXPECT_EQ(mb.find("/LM/NNTPSVC/1"), nullptr);
  EXPECT_EQ(mb.find("/LM/NNTPSVC/2"), nullptr);
  EXPECT_NE(mb.find("/LM/W3SVC/10"), nullptr);  // the skip path's boundary
  EXPECT_EQ(mb.find("/LM/W3SVC/6"), nullptr);
  EXPECT_EQ(mb.sites(), (std::vector<std::string>{"/LM/W3SVC/10", "/LM/W3SVC/3", "/LM/W3SVC/4"}));
  EXPECT_FALSE(config.from_xml(nullptr, {}));
}

TEST_F(iis_auto_config_test, set_data_failure_counts_by_the_writer_version) {
  metabase({{"/LM/W3SVC", "IIsWebService", {}}});
  faults("SetData /LM/W3SVC/7 80070005\n");
  struct {
    const char* version;
    int32_t result;
  } const cases[] = {{"458757", 0}, {"393216", static_cast<int32_t>(0x80070005)}};
  for (const auto& c : cases) {
    xml_item_c root("ROOTNODE");
    root.set_attribute("version", c.version);
    data(key_of(&root, "/LM/W3SVC/7/"), 1002, 2, utf16("IIsWebServer"));
    iis_auto_config_c config;
    ASSERT_TRUE(config.init(nullptr, "localhost"));
    EXPECT_EQ(config._set_all_keys(&root, {}), c.result) << c.version;
  }
}

TEST_F(iis_auto_config_test, round_trip_between_hosts) {
  host();
  version(6, 0);
  xml_item_c first("ROOTNODE");
  {
    iis_auto_config_c a;
    ASSERT_TRUE(a.init("localhost", nullptr));
    ASSERT_TRUE(a.to_xml(&first, {"/LM/W3SVC/1", "/LM/W3SVC/9"}, &_pools));
  }
  metabase({});  // host B
  {
    iis_auto_config_c b;
    ASSERT_TRUE(b.init(nullptr, "localhost"));
    ASSERT_EQ(b._set_all_keys(&first, {"/LM/W3SVC/9"}), 0);
  }
  xml_item_c second("ROOTNODE");
  iis_auto_config_c again;
  ASSERT_TRUE(again.init("localhost", nullptr));
  ASSERT_TRUE(again.to_xml(&second, {"/LM/W3SVC/1"}, &_pools));
  // Equal but for the skipped site (and its own pool) and the auto-start.
  EXPECT_EQ(md_paths(&second), (std::vector<std::string>{"/LM/W3SVC/1/", "/LM/W3SVC/1/ROOT/", "/LM/W3SVC/AppPools/P/"}));
  for (const std::string& path : md_paths(&second)) {
    std::map<uint32_t, std::string> want = items(md_key(&first, path));
    if (want.count(1017)) want[1017] = dword_b64(0);
    EXPECT_EQ(items(md_key(&second, path)), want) << path;
    EXPECT_TRUE(md_key(&second, path)->equals(md_key(&first, path))) << path;
  }
}

TEST_F(iis_auto_config_test, sealed_items_are_opened_on_import) {
  metabase({{"/LM/W3SVC", "IIsWebService", {}}});
  unsigned char k[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_first_key(k));
  const std::string clear = b64(utf16("Secret site"));
  utl_stream_c sealed;
  ASSERT_TRUE(utl_stream_c(clear.c_str(), clear.size()).encrypt_to_base64(sealed, k));
  xml_item_c root("ROOTNODE");
  root.set_attribute("version", "393216");
  xml_item_c* site = key_of(&root, "/LM/W3SVC/8/");
  data(site, 1002, 2, utf16("IIsWebServer"));
  xml_item_c* comment = data(site, 1015, 2, utf16("Secret site"));
  comment->set_attribute("MDData", sealed.c_str());
  comment->set_attribute("MDProtected", "1");
  ASSERT_NE(clear, sealed.c_str());
  iis_auto_config_c config;
  ASSERT_TRUE(config.init(nullptr, "localhost"));
  EXPECT_EQ(config._set_all_keys(&root, {}), 0);
  EXPECT_EQ(key("/LM/W3SVC/8", "ServerComment"), "Secret site");
  comment->set_attribute("MDData", "bm90IHNlYWxlZA==");  // no sealed text: refused, not applied in clear
  EXPECT_NE(config._set_all_keys(&root, {}), 0);
}
