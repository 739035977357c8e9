// The IIS configuration document between two hosts: the second host reached
// by name through the remote-hosts table, the stored documents an IIS 6 and
// an IIS 7.5 host export, an item of no bytes, and the FTP bindings and
// sections applied on the target.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "iis/admin_base.h"
#include "iis/metabase.h"
#include "iis_world.h"
#include "platform/remote_hosts.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class iis_config_hosts : public iis_world {
 protected:
  void SetUp() override {
    iis_world::SetUp();
    _b = plat::host_path("hosts/b");
    plat::make_dirs(_b + "/iis");
  }
  // The other host under its name.
  void name_host(const std::string& name) { write(plat::remote_hosts_file, name + " " + _b + "\n"); }
  // Sites 1 and 2 share pool P, site 9 uses pool R, which holds its own
  // pipeline mode; site 1 starts by itself.
  static void sites_on(const std::string& root) {
    iis::metabase_c mb(root);
    iis::node_s pool_r{"/LM/W3SVC/AppPools/R", "IIsApplicationPool", {{"#9041", "1"}}};
    pool_r.forms["#9041"] = {iis::md_dword, iis::md_ut_server, 1, false};
    for (const iis::node_s& n : std::vector<iis::node_s>{
             {"/LM", "IIS_ROOT"},
             {"/LM/W3SVC", "IIsWebService"},
             {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "One"}, {"AppPoolId", "P"}, {"ServerAutoStart", "1"}}},
             {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/one"}}},
             {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "Two"}, {"AppPoolId", "P"}}},
             {"/LM/W3SVC/9", "IIsWebServer", {{"ServerComment", "Nine"}, {"AppPoolId", "R"}}},
             {"/LM/W3SVC/AppPools", "IIsApplicationPools"},
             {"/LM/W3SVC/AppPools/P", "IIsApplicationPool"},
             pool_r})
      ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  // Site One with an FTP binding, its FTP settings with a child element and
  // a security section of its own; Two and Nine web sites only.
  static void ftp_host() {
    write("iis/applicationHost.config",
          "<?xml version=\"1.0\"?>\n<configuration><configSections><sectionGroup name=\"system.applicationHost\">"
          "<section name=\"sites\"/></sectionGroup><sectionGroup name=\"system.ftpServer\"><sectionGroup "
          "name=\"security\"><section name=\"authorization\"/></sectionGroup><section name=\"log\"/></sectionGroup>"
          "</configSections><system.applicationHost><sites>"
          "<site name=\"One\" id=\"1\"><bindings><binding protocol=\"http\" bindingInformation=\"*:80:\"/>"
          "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"/><binding protocol=\"https\" "
          "bindingInformation=\"*:443:\"/></bindings><ftpServer serverAutoStart=\"true\" state=\"1\"><security>"
          "<ssl controlChannelPolicy=\"SslAllow\"/></security></ftpServer></site>"
          "<site name=\"Two\" id=\"2\"><bindings><binding protocol=\"http\" bindingInformation=\"*:81:\"/></bindings>"
          "</site><site name=\"Nine\" id=\"9\"><bindings><binding protocol=\"http\" bindingInformation=\"*:82:\"/>"
          "</bindings></site></sites></system.applicationHost>"
          "<location path=\"One\"><system.ftpServer><security><authorization><add accessType=\"Allow\" "
          "users=\"*\" permissions=\"Read\"/></authorization></security></system.ftpServer></location>"
          "</configuration>\n");
  }
  // Element by element in document order, each with its attributes' texts
  // in order: the first difference shows.
  static std::vector<std::string> flat(const xml_item_c* item, int depth = 0) {
    std::vector<std::string> out;
    if (!item) return out;
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += item->name() ? item->name() : "";
    for (size_t i = 0; i < item->attribute_count(); ++i) {
      const char* label = item->attribute_at(i)->get_label();
      line += std::string(" ") + label + "=\"" + item->attribute_text(label) + "\"";
    }
    out.push_back(line);
    for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
      for (std::string& l : flat(c, depth + 1)) out.push_back(std::move(l));
    return out;
  }
  static std::vector<std::string> stored(const char* name) {
    xml_tree_c tree;
    EXPECT_TRUE(tree.load((std::string(SPS_CONFIG_DATA) + "/" + name).c_str())) << name;
    return flat(tree.root());
  }
  static std::vector<std::string> ftp_bindings() {
    std::vector<std::string> out;
    const std::string text = read("iis/applicationHost.config");
    for (size_t at = text.find("<binding "); at != std::string::npos; at = text.find("<binding ", at + 1))
      out.push_back(text.substr(at, text.find('>', at) - at));
    return out;
  }
  std::string _b;
};

}  // namespace

TEST_F(iis_config_hosts, the_other_host_is_reached_by_its_name_cut_at_259_characters) {
  const std::string name(259, 'h');
  name_host(name);
  sites_on(_b);
  metabase({{"/LM/W3SVC", "IIsWebService"}});  // this host: no sites
  no_version();
  iis_auto_config_c config;
  ASSERT_TRUE(config.init((name + std::string(41, 'x')).c_str(), nullptr));  // 300 characters
  xml_item_c root("ROOTNODE");
  std::vector<std::string> pools;
  ASSERT_TRUE(config.to_xml(&root, {"/LM/W3SVC/9"}, &pools));
  EXPECT_EQ(pools, std::vector<std::string>{"/LM/W3SVC/AppPools/R"});  // the other host's pool
  ASSERT_NE(root.first_child_item(), nullptr);
  EXPECT_STREQ(root.first_child_item()->attribute_text("Comment"), "Nine");
  config.release();
  // A name the table lacks is a host that cannot be reached.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(config.init(nullptr, (name.substr(0, 258) + "y").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("0x800706BA"), std::string::npos);
  // The target by name: its file changes, this host's does not.
  ASSERT_TRUE(config.init(nullptr, name.c_str()));
  xml_item_c doc("ROOTNODE");
  doc.set_attribute("version", "393216");
  auto* key = new xml_item_c("MDKey");
  key->set_attribute("MDPath", "/LM/W3SVC/4/");
  xml_tree_attach(key, &doc);
  auto* data = new xml_item_c("Data");
  for (const auto& [n, v] : {std::pair{"MDIdentifier", "1002"}, {"MDAttributes", "0"}, {"MDUserType", "1"},
                             {"MDDataType", "2"}, {"MDDataLen", "4"}, {"MDData", "QQAAAA=="}})
    data->set_attribute(n, v);
  xml_tree_attach(data, key);
  EXPECT_EQ(config._set_all_keys(&doc, {}), 0);
  iis::metabase_c there(_b);
  ASSERT_TRUE(there.load(nullptr));
  ASSERT_NE(there.find("/LM/W3SVC/4"), nullptr);
  EXPECT_EQ(there.find("/LM/W3SVC/4")->cls, "A");
  EXPECT_EQ(loaded().find("/LM/W3SVC/4"), nullptr);
}

TEST_F(iis_config_hosts, the_stored_documents_of_an_iis6_and_an_iis75_host) {
  sites_on("");
  ftp_host();
  const std::vector<std::string> sites{"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/9"};
  const struct {
    int major, minor;
    const char* file;
  } hosts[] = {{6, 0, "iis_config_6.xml"}, {7, 5, "iis_config_75.xml"}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.file);
    version(h.major, h.minor);
    iis_auto_config_c config;
    ASSERT_TRUE(config.init("localhost", nullptr));
    xml_item_c root("ROOTNODE");
    std::vector<std::string> pools;
    ASSERT_TRUE(config.to_xml(&root, sites, &pools));
    EXPECT_EQ(flat(&root), stored(h.file));
  }
}

TEST_F(iis_config_hosts, an_item_of_no_bytes_travels_as_such) {
  iis::node_s site{"/LM/W3SVC/3", "IIsWebServer", {{"#7001", ""}}};
  site.forms["#7001"] = {iis::md_binary, iis::md_ut_server, 0, true};
  metabase({{"/LM/W3SVC", "IIsWebService"}, site});
  name_host("B");
  no_version();
  iis_auto_config_c config;
  ASSERT_TRUE(config.init("localhost", "B"));
  xml_item_c root("ROOTNODE");
  ASSERT_TRUE(config.to_xml(&root, {"/LM/W3SVC/3"}, nullptr));
  xml_item_c* empty = nullptr;
  for (xml_item_c* d = root.first_child_item()->first_child_item(); d; d = d->next_sibling_item())
    if (std::string(d->attribute_text("MDIdentifier")) == "7001") empty = d;
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->attribute_text("MDDataLen"), "0");
  EXPECT_STREQ(empty->attribute_text("MDData"), "");
  ASSERT_EQ(config._set_all_keys(&root, {}), 0);
  iis::metabase_c there(_b);
  ASSERT_TRUE(there.load(nullptr));
  ASSERT_NE(there.find("/LM/W3SVC/3"), nullptr);
  EXPECT_EQ(there.find("/LM/W3SVC/3")->keys, site.keys);
  EXPECT_EQ(there.find("/LM/W3SVC/3")->forms, site.forms);
}

TEST_F(iis_config_hosts, ftp_bindings_settings_and_sections_are_applied_on_the_target) {
  sites_on("");
  ftp_host();
  version(7, 5);
  xml_item_c root("ROOTNODE");
  {
    iis_auto_config_c source;
    ASSERT_TRUE(source.init("localhost", nullptr));
    ASSERT_TRUE(source.to_xml(&root, {"/LM/W3SVC/1"}, nullptr));
  }
  // The target: site One with its web binding and another FTP binding, its
  // FTP settings otherwise, no section of its own.
  const std::string target_host =
      "<?xml version=\"1.0\"?>\n<configuration lockMetadata=\"true\"><configSections><sectionGroup "
      "name=\"system.ftpServer\"><sectionGroup name=\"security\"><section name=\"authorization\"/></sectionGroup>"
      "<section name=\"log\"/></sectionGroup></configSections><system.applicationHost><sites><site name=\"One\" id=\"1\"><bindings><binding "
      "protocol=\"http\" bindingInformation=\"*:80:\"/><binding protocol=\"ftp\" bindingInformation=\"*:21:\"/>"
      "</bindings><ftpServer serverAutoStart=\"false\"><security><ssl controlChannelPolicy=\"SslRequire\"/>"
      "</security></ftpServer></site></sites></system.applicationHost></configuration>\n";
  write("iis/applicationHost.config", target_host);
  // One more FTP binding in the document: the one the target has is
  // refused, the other added after the target's.
  xml_item_c* collection = root.child_named("Extend")->child_named("ftpServer")->first_child_item()
                               ->first_child_item()->child_named("collection");
  auto* extra = new xml_item_c(*collection->first_child_item(), true);
  for (xml_item_c* a = extra->first_child_item(); a; a = a->next_sibling_item())
    if (std::string(a->attribute_text("name")) == "bindingInformation") {
      a->set_attribute("MDData", "KjoyMTIxOg==");  // "*:2121:"
      a->set_attribute("MDDataLen", "7");
    }
  xml_tree_attach(extra, collection);
  // The site's own properties are no part of its FTP data.
  auto* renamed = new xml_item_c("attribute");
  for (const auto& [n, v] : {std::pair{"MDDataType", "8"}, {"name", "name"}, {"MDData", "SGlqYWNrZWQ="}, {"MDDataLen", "8"}})
    renamed->set_attribute(n, v);
  xml_tree_attach(renamed, root.child_named("Extend")->child_named("ftpServer")->first_child_item());
  // Sections a document may not reach: another location than its site's,
  // and a section that is no FTP security section.
  xml_item_c* sections = root.child_named("Extend")->child_named("section");
  auto* elsewhere = new xml_item_c(*sections->first_child_item(), true);
  elsewhere->set_attribute("Comment", "MACHINE/WEBROOT/APPHOST/Elsewhere");
  xml_tree_attach(elsewhere, sections);
  auto* log_section = new xml_item_c("element");
  log_section->set_attribute("MDData", "system.ftpServer/log");
  xml_tree_attach(log_section, sections->first_child_item());
  iis_auto_config_c target;
  ASSERT_TRUE(target.init(nullptr, "localhost"));
  log_calls();
  EXPECT_EQ(target._set_all_keys(&root, {}), 0);
  // The configuration locks lifted for the sections' run and put back.
  const std::string requests = calls();
  const size_t lifted = requests.find("SetMetadata lockMetadata false");
  ASSERT_NE(lifted, std::string::npos) << requests;
  EXPECT_NE(requests.find("SetMetadata lockMetadata true", lifted), std::string::npos) << requests;
  EXPECT_EQ(ftp_bindings(), (std::vector<std::string>{"<binding protocol=\"http\" bindingInformation=\"*:80:\"/",
                                                      "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"/",
                                                      "<binding protocol=\"ftp\" bindingInformation=\"*:2121:\"/"}));
  const std::string file = read("iis/applicationHost.config");
  EXPECT_NE(file.find("serverAutoStart=\"true\""), std::string::npos) << file;
  EXPECT_NE(file.find("controlChannelPolicy=\"SslAllow\""), std::string::npos);
  EXPECT_NE(file.find("<location path=\"One\">"), std::string::npos);
  EXPECT_NE(file.find("accessType=\"Allow\""), std::string::npos);
  EXPECT_EQ(file.find("Elsewhere"), std::string::npos);
  EXPECT_EQ(file.find("<log"), std::string::npos) << file;
  EXPECT_EQ(file.find("Hijacked"), std::string::npos);

  // Skipping site 1 skips its FTP part and its sections: the target's file
  // says what it said.
  write("iis/applicationHost.config", target_host);
  iis_auto_config_c again;
  ASSERT_TRUE(again.init(nullptr, "localhost"));
  again._set_all_keys(&root, {"/LM/W3SVC/1"});
  const std::string skipped = read("iis/applicationHost.config");
  EXPECT_EQ(skipped.find("2121"), std::string::npos) << skipped;
  EXPECT_EQ(skipped.find("location"), std::string::npos);
  EXPECT_NE(skipped.find("SslRequire"), std::string::npos);
}

TEST_F(iis_config_hosts, round_trip_from_this_host_to_the_named_one_and_back) {
  sites_on("");
  name_host("B");
  version(7, 5);
  ftp_host();
  xml_item_c first("ROOTNODE"), second("ROOTNODE");
  const std::vector<std::string> sites{"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/9"};
  iis_auto_config_c a_to_b;
  ASSERT_TRUE(a_to_b.init("localhost", "B"));
  ASSERT_TRUE(a_to_b.to_xml(&first, sites, nullptr));
  ASSERT_EQ(a_to_b._set_all_keys(&first, {"/LM/W3SVC/9"}), 0);
  iis_auto_config_c from_b;
  ASSERT_TRUE(from_b.init("B", nullptr));
  ASSERT_TRUE(from_b.to_xml(&second, {"/LM/W3SVC/1", "/LM/W3SVC/2"}, nullptr));
  // Equal but for the skipped site with its own pool, and the auto-start
  // written as 0; the IIS 7 part is this host's either way.
  std::vector<std::string> want;
  size_t skipped_below = std::string::npos;  // the depth of a skipped key, its lines left out
  for (const std::string& line : flat(&first)) {
    const size_t depth = line.find_first_not_of(' ');
    if (depth <= skipped_below) skipped_below = std::string::npos;
    for (const char* gone : {"MDPath=\"/LM/W3SVC/9/\"", "MDPath=\"/LM/W3SVC/AppPools/R/\"", "MDPath=\"9\""})
      if (line.find(gone) != std::string::npos) skipped_below = depth;
    if (skipped_below != std::string::npos) continue;
    if (line.find("MDIdentifier=\"1017\"") != std::string::npos) {
      std::string zero = line;
      zero.replace(zero.find("AQAAAA=="), 8, "AAAAAA==");
      want.push_back(zero);
    } else {
      want.push_back(line);
    }
  }
  EXPECT_EQ(flat(&second), want);
}
