// The IIS record: gathered from the host's IIS stand-in (registry, metabase,
// services), its XML form read back, what a document from elsewhere gives,
// and the sites the scenario does not protect dropped.
#include "application_services/iis_ha_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"
#include "utl/generic_tree.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class iis_ha_info_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    plat::make_dirs(plat::host_path("iis"));
  }
  static void version(uint32_t major, uint32_t minor) {
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &major, 4));
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MinorVersion", plat::REG_DWORD, &minor, 4));
  }
  // The value matters as well as the name: a component stored as 0 is expected to be left out of
  // the record's list.
  static void component(const char16_t* name, uint32_t value) {
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp\\Components", name, plat::REG_DWORD, &value, 4));
  }
  // Creates the service and starts it only on request. A service that is never created here is the
  // case of one the host does not have.
  static void service(const char* name, uint32_t start_type, bool running) {
    plat::scm::service_config_s c{name, name, std::string("\"/opt/") + name + "\" -s"};
    c.start_type = start_type;
    ASSERT_TRUE(plat::scm::create_service(c)) << name;
    ASSERT_TRUE(plat::scm::set_start_script(name, {0, 0}));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {})) << name;
  }
  static void metabase(const std::vector<iis::node_s>& nodes) {
    iis::metabase_c mb;
    for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n)) << n.path;
    // The nodes sit in a local object until this call; without it they would be gone when the
    // helper returns.
    ASSERT_TRUE(mb.save());
  }
  // The items are pasted in as raw XML, so callers must escape special characters in names and
  // paths themselves.
  static void tree(db_conf_c& conf, const std::string& items) {
    utl_stream_c text;
    text << ("<?xml version=\"1.0\"?><data type=\"db_root\" name=\"IIS\">" + items + "</data>").c_str();
    ASSERT_TRUE(conf.load_from_text(text));
  }
  // The record as one string, so that two records can be compared whole by comparing their
  // documents.
  static std::string document(const iis_ha_info_c& record) {
    xml_tree_c t;
    t.add_child(new xml_item_c("System_information_data"), nullptr, true);
    EXPECT_TRUE(record.save_to_xml(t.root()));
    utl_stream_c text;
    t.save_to_stream(text, false);
    return text.c_str();
  }
  static void read(iis_ha_info_c& record, const std::string& text) {
    xml_tree_c t;
    // The rfind from position 0 is a test for "starts with": the second argument is true only for
    // text that opens with an XML declaration.
    ASSERT_TRUE(t.load_from_str(text.c_str(), text.rfind("<?xml", 0) == 0, true)) << text;
    // The tree ends with this call, so later checks see only what the record itself holds.
    record.read_from_xml(t.root());
  }
  // Loads the text into the caller's tree and returns a pointer into it, so t must outlive the
  // result. Null means there is no such element or no root.
  static xml_item_c* find(xml_tree_c& t, const std::string& text, const char* name) {
    EXPECT_TRUE(t.load_from_str(text.c_str(), text.rfind("<?xml", 0) == 0, true)) << text;
    return t.root() ? xml_tree_find(t.root(), name, true) : nullptr;
  }
  static std::string attr(const xml_item_c* item, const char* name) {
    const char* v = item ? item->attribute_text(name) : nullptr;
    // A missing item or attribute becomes a visible word, because building a std::string from a
    // null pointer is undefined. The comparison then fails with a readable message instead.
    return v ? v : "<none>";
  }
  // name: path or link ("->" in front), in depth-first order below the root.
  static std::vector<std::string> directories(const iis_site_info_c* site) {
    std::vector<std::string> out;
    for (const iis_vd_info_c* vd : site->directories())
      out.push_back(std::string(vd->iis_vd_info_c::get_name()) + ": " +
                    (vd->is_link() ? std::string("->") + vd->get_link() : std::string(vd->get_path())));
    return out;
  }
};

// Three sites for the selection: web sites 1 and 2, FTP site 3.
const char* const iis_three_sites =
    "<?xml version=\"1.0\"?><System_information_data><iis_information>"
    "<iis_version iis_version_str=\"7.5\"/><iis_services_list/>"
    "<iis_site_list>"
    "<iis_server site_name=\"Shop\" iis_site_id=\"/LM/W3SVC/1\" site_link=\"\" site_id=\"1\"/>"
    "<iis_server site_name=\"Intranet\" iis_site_id=\"/LM/W3SVC/2\" site_link=\"\" site_id=\"1\"/>"
    "<iis_server site_name=\"Files\" iis_site_id=\"/LM/MSFTPSVC/3\" site_link=\"\" site_id=\"2\"/>"
    "</iis_site_list></iis_information></System_information_data>";

}  // namespace

// The host's IIS 7.5 with two web sites: the version, the services and
// components, the sites with their bindings and directory trees and the
// settings text, written and read back by a fresh record to the same document.
TEST_F(iis_ha_info_test, the_hosts_iis_gathered_written_and_read_back) {
  version(7, 5);
  component(u"W3SVC", 1);
  // Installed as 0, so it must not show up among the components below.
  component(u"FTPServer", 0);
  component(u"ASP", 1);
  // One service running with manual start and one stopped with automatic start; MSFTPSVC is
  // deliberately not created.
  service("IISADMIN", plat::scm::SERVICE_DEMAND_START, true);
  service("W3SVC", plat::scm::SERVICE_AUTO_START, false);
  // The first site has characters that need escaping, both kinds of binding, a nested directory
  // and a network path. The second has only a name and a root directory, which covers the empty
  // cases.
  metabase({
      {"/LM/W3SVC", "IIsWebService", {}},
      {"/LM/W3SVC/1",
       "IIsWebServer",
       {{"ServerComment", "Shop & \"<Sale>\""}, {"ServerBindings", ":80:shop"}, {"SecureBindings", "10.0.0.1:443:"}}},
      {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "C:\\www & <co>"}}},
      {"/LM/W3SVC/1/ROOT/img", "IIsWebVirtualDir", {{"Path", "C:\\img"}}},
      {"/LM/W3SVC/1/ROOT/img/thumbs", "IIsWebVirtualDir", {{"Path", "C:\\thumbs"}}},
      {"/LM/W3SVC/1/ROOT/share", "IIsWebVirtualDir", {{"Path", "\\\\srv\\share"}}},
      {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "Intranet"}}},
      {"/LM/W3SVC/2/ROOT", "IIsWebVirtualDir", {{"Path", "D:\\intra"}}},
  });
  db_conf_c conf;
  // Both sites are named by their exact id, name and kind, so neither is lost as unprotected. The
  // first name is escaped here and plain in the metabase, and the two must still match.
  tree(conf,
       "<data type=\"database\" name=\"Shop &amp; &quot;&lt;Sale&gt;&quot;\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/>"
       "<data type=\"database\" name=\"Intranet\" iis_site_id=\"/LM/W3SVC/2\" bs=\"1\"/>");
  iis_ha_info_c record;
  record.init(&conf);
  EXPECT_TRUE(record.initialised());
  EXPECT_EQ(record.major_version(), 7u);
  EXPECT_EQ(record.minor_version(), 5u);
  // The state is the start type, not whether the service runs: 3 for demand start here, 2 for
  // automatic start below, and 5 for a service the host does not have.
  EXPECT_EQ(record.get_service_state("IISADMIN"), 3u);
  EXPECT_TRUE(record.is_service_run("IISADMIN"));
  EXPECT_EQ(record.get_service_state("W3SVC"), 2u);
  EXPECT_FALSE(record.is_service_run("W3SVC"));
  EXPECT_EQ(record.get_service_state("MSFTPSVC"), 5u);
  EXPECT_FALSE(record.is_service_run("MSFTPSVC"));
  EXPECT_EQ(record.settings_text().rfind("<ROOTNODE", 0), 0u) << record.settings_text();

  const std::string text = document(record);
  {
    xml_tree_c t;
    EXPECT_EQ(attr(find(t, text, "iis_version"), "iis_version_str"), "7.5");
    std::vector<std::string> components;
    const std::string joined = attr(xml_tree_find(t.root(), "iis_components_list", true), "iis_component");
    // The order in which the components are gathered is not fixed, so both are accepted.
    EXPECT_TRUE(joined == "W3SVC|ASP" || joined == "ASP|W3SVC") << joined;
    const xml_item_c* admin = xml_tree_find(t.root(), "iis_service", true);
    EXPECT_EQ(attr(admin, "name"), "IISADMIN");
    // 65539 is 65536 + 3: the high part says the service is running, the low part is the start
    // type, demand start. The two text attributes below are derived from the same number.
    EXPECT_EQ(attr(admin, "iis_service_int"), "65539");
    EXPECT_EQ(attr(admin, "iis_service_status"), "Running");
    EXPECT_EQ(attr(admin, "iis_service_startup_type"), "Manual");
    // The second site has no bindings to read: no "site_networks" for it.
    const xml_item_c* second = xml_tree_find(t.root(), "iis_server", true)->next_sibling_item();
    // Stops the test before a null pointer is handed to the search below.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(xml_tree_find(const_cast<xml_item_c*>(second), "site_networks", true), nullptr);
  }

  iis_ha_info_c back;
  read(back, text);
  EXPECT_TRUE(back.initialised());
  // The widest check of the round trip: anything that reading loses or changes, and that is
  // written out, makes the two texts differ.
  EXPECT_EQ(document(back), text);
  EXPECT_EQ(back.settings_text(), record.settings_text());
  EXPECT_EQ(back.site_ids(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/2"}));
  ASSERT_EQ(back.get_sites_count(), 2u);
  const iis_site_info_c* shop = back.site_at(0);
  EXPECT_STREQ(shop->get_name(), "Shop & \"<Sale>\"");
  EXPECT_EQ(shop->get_type(), iis_site_info_c::web);
  // The site's path is that of its ROOT node, which is why ROOT does not appear among the
  // directories below.
  EXPECT_STREQ(shop->get_path(), "C:\\www & <co>");
  std::vector<std::string> bindings;
  for (const auto& b : shop->bindings()) bindings.push_back(b.first);
  EXPECT_EQ(bindings, (std::vector<std::string>{":80:shop", "10.0.0.1:443:"}));
  std::vector<std::string> dirs = directories(shop);
  std::vector<std::string> gathered = directories(record.site_at(0));
  // Compared before sorting, so the record read back must also keep the order in which the
  // directories were gathered.
  EXPECT_EQ(dirs, gathered);
  std::sort(dirs.begin(), dirs.end());
  // Sorted because the order of siblings is not part of the expectation. The nested "thumbs" goes
  // by its own name without "img", and the network path is held as a link rather than a path.
  EXPECT_EQ(dirs, (std::vector<std::string>{"img: C:\\img", "share: ->\\\\srv\\share", "thumbs: C:\\thumbs"}));
  // This site has a ROOT and nothing below it, so the list is empty.
  EXPECT_EQ(directories(back.site_at(1)), std::vector<std::string>{});

  // The record alone as a document of its own.
  xml_tree_c own;
  back.save_to_xmldoc(own);
  ASSERT_NE(own.root(), nullptr);
  EXPECT_STREQ(own.root()->name(), "iis_ha_migration_doc_root");
  iis_ha_info_c again;
  again.read_from_xmldoc(own);
  EXPECT_EQ(document(again), text);
}

// The state word of each service as written, and the two queries on it.
TEST_F(iis_ha_info_test, service_words_their_texts_and_queries) {
  iis_ha_info_c record;
  // A and B carry a status text that contradicts their number, and the number must win. C has
  // another element name and still counts as a service, D has the running part alone, and E has no
  // number, which reads as 0.
  read(record,
       "<?xml version=\"1.0\"?><r><iis_information><iis_services_list>"
       "<iis_service name=\"A\" iis_service_int=\"65539\" iis_service_status=\"Stopped\"/>"
       "<iis_service name=\"B\" iis_service_int=\"4\" iis_service_status=\"Running\"/>"
       "<other name=\"C\" iis_service_int=\"0\"/>"
       "<iis_service name=\"D\" iis_service_int=\"65536\"/>"
       "<iis_service name=\"E\"/>"
       "</iis_services_list></iis_information></r>");
  // The state is the low part of the word: A gives 65539 - 65536 = 3. A word of 0 answers 5, as
  // for an unknown service, while D's 65536 answers 0 because the word itself is not zero.
  const struct {
    const char* name;
    const char* word;
    const char* status;
    const char* startup;
    uint32_t state;
    bool run;
  } cases[] = {
      {"A", "65539", "Running", "Manual", 3, true},    {"B", "4", "Stopped", "Disabled", 4, false},
      {"C", "0", "Stopped", "Unknown", 5, false},      {"D", "65536", "Running", "Unknown", 0, true},
      {"E", "0", "Stopped", "Unknown", 5, false},
  };
  // Declared outside the loop because s walks the siblings inside this tree.
  xml_tree_c t;
  const xml_item_c* s = find(t, document(record), "iis_service");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(attr(s, "name"), c.name);
    EXPECT_EQ(attr(s, "iis_service_int"), c.word);
    EXPECT_EQ(attr(s, "iis_service_status"), c.status);
    EXPECT_EQ(attr(s, "iis_service_startup_type"), c.startup);
    EXPECT_EQ(record.get_service_state(c.name), c.state);
    EXPECT_EQ(record.is_service_run(c.name), c.run);
    s = s->next_sibling_item();
  }
  // Nothing follows E, so exactly the five services were written.
  EXPECT_EQ(s, nullptr);
  // A name the record does not hold gets the same two answers as a service the host lacks.
  EXPECT_EQ(record.get_service_state("W3SVC"), 5u);
  EXPECT_FALSE(record.is_service_run("W3SVC"));
}

// What documents from elsewhere give: components split at every bar, a
// document without services read for its version only, none at all empty.
TEST_F(iis_ha_info_test, documents_from_elsewhere) {
  iis_ha_info_c record;
  read(record,
       "<?xml version=\"1.0\"?><r><iis_information><iis_version iis_version_str=\"8.5\"/><iis_services_list/>"
       "<iis_components_list iis_component=\"A||B|\"/><iis_setting iis_setting_str=\"&lt;ROOTNODE/&gt;\"/>"
       "</iis_information><iis_site_list><s site_name=\"Shop\" iis_site_id=\"/LM/W3SVC/1\">"
       "<iis_virtual_dir vd_name=\"ROOT\" vd_local_path=\"C:\\www\"><x vd_name=\"a\" vd_link=\"http://b/\"/>"
       "</iis_virtual_dir></s></iis_site_list></r>");
  EXPECT_TRUE(record.initialised());
  // The empty pieces between and after the bars are dropped, and the list is written back below as
  // "A|B".
  EXPECT_EQ(record.components(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(record.settings_text(), "<ROOTNODE/>");
  // A site list outside the record's element is read; without "site_id" the
  // site has none.
  ASSERT_EQ(record.get_sites_count(), 1u);
  EXPECT_EQ(record.site_at(0)->get_type(), -1);
  // The child's element name, "x", does not matter; its attributes make it a directory, and
  // vd_link makes it a link.
  EXPECT_EQ(directories(record.site_at(0)), (std::vector<std::string>{"a: ->http://b/"}));
  {
    xml_tree_c t;
    EXPECT_EQ(attr(find(t, document(record), "iis_components_list"), "iis_component"), "A|B");
  }

  // Without "iis_services_list": the version only, the rest emptied.
  read(record,
       "<?xml version=\"1.0\"?><r><iis_information><iis_version iis_version_str=\"10.0\"/>"
       "<iis_components_list iis_component=\"C\"/><iis_site_list><iis_server site_name=\"x\"/></iis_site_list>"
       "<iis_setting iis_setting_str=\"y\"/></iis_information></r>");
  // Still true from the first document. The fresh record further down reads a similar document and
  // stays uninitialised, so this kind of document does not set the flag.
  EXPECT_TRUE(record.initialised());
  EXPECT_EQ(record.major_version(), 10u);
  EXPECT_EQ(record.minor_version(), 0u);
  EXPECT_TRUE(record.services().empty());
  EXPECT_TRUE(record.components().empty());
  EXPECT_EQ(record.get_sites_count(), 0u);
  EXPECT_NE(record.settings_text(), "y");
  iis_ha_info_c fresh;
  // Here the record's element is itself the root of the document, and it must be found there too.
  read(fresh, "<?xml version=\"1.0\"?><iis_information><iis_version iis_version_str=\"6.0\"/></iis_information>");
  EXPECT_FALSE(fresh.initialised());
  EXPECT_EQ(fresh.major_version(), 6u);
  {
    // No components: no element for them.
    xml_tree_c t;
    EXPECT_EQ(find(t, document(fresh), "iis_components_list"), nullptr);
  }
  // No record at all: emptied, the version kept.
  read(fresh, iis_three_sites);
  // Three sites and version 7.5 are loaded first, so that the next read has something to empty and
  // something to keep.
  ASSERT_EQ(fresh.get_sites_count(), 3u);
  read(fresh, "<?xml version=\"1.0\"?><r/>");
  EXPECT_EQ(fresh.get_sites_count(), 0u);
  // The 7 comes from the three-site document, as the empty one names no version.
  EXPECT_EQ(fresh.major_version(), 7u);
}

// The sites that no checked "database" item names exactly (site id, name and
// "bs" as the site's kind) are dropped, whatever the order of the items.
TEST_F(iis_ha_info_test, sites_the_scenario_does_not_protect_are_dropped) {
  const struct {
    const char* items;
    // The ids are expected in the record's own site order. In the third row the items name Files
    // before Shop, yet Shop comes first.
    std::vector<std::string> kept;
  } cases[] = {
      {"", {}},
      {"<data type=\"database\" name=\"Shop\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\" checked=\"False\"/>"
       "<data type=\"dbinstance\" name=\"Intranet\" iis_site_id=\"/LM/W3SVC/2\" bs=\"1\"/>",
       {}},
      {"<data type=\"node\" name=\"n\"><data type=\"database\" name=\"Files\" iis_site_id=\"/LM/MSFTPSVC/3\" "
       "bs=\"2\"/></data>"
       "<data type=\"database\" name=\"Shop\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\" checked=\"True\"/>",
       {"/LM/W3SVC/1", "/LM/MSFTPSVC/3"}},
      {"<data type=\"database\" name=\"Intranet\" iis_site_id=\"/LM/W3SVC/2\" bs=\"1\"/>"
       "<data type=\"database\" name=\"Shop\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/>",
       {"/LM/W3SVC/1", "/LM/W3SVC/2"}},
      // Case, kind, a missing id or "bs" all fail the match.
      {"<data type=\"database\" name=\"shop\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/>"
       "<data type=\"database\" name=\"Intranet\" iis_site_id=\"/LM/W3SVC/2\" bs=\"2\"/>"
       "<data type=\"database\" name=\"Files\" bs=\"2\"/>"
       "<data type=\"database\" name=\"Files\" iis_site_id=\"/LM/MSFTPSVC/3\"/>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    // Dropping changes the record for good, so each row begins with a fresh one holding all three
    // sites.
    iis_ha_info_c record;
    read(record, iis_three_sites);
    ASSERT_EQ(record.get_sites_count(), 3u);
    db_conf_c conf;
    tree(conf, c.items);
    record.remove_uncheck_items_by_db3(&conf);
    std::vector<std::string> kept;
    // The ids are collected rather than counted, so keeping the wrong site cannot pass.
    for (size_t i = 0; i < record.get_sites_count(); ++i) kept.push_back(record.site_at(i)->md_path());
    EXPECT_EQ(kept, c.kept);
    // Without a scenario nothing is dropped: a null pointer leaves the selection as it was and
    // does not empty the list.
    record.remove_uncheck_items_by_db3(nullptr);
    EXPECT_EQ(record.get_sites_count(), c.kept.size());
  }
}
