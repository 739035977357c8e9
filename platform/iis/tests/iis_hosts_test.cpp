// The IIS stand-in as the configuration copy uses it: items of any type and
// flags kept through the file, a second host's metabase under its own root,
// readers that see every change whoever made it, and the IIS 7 calls that
// list child elements, add collection items and find a site's sections.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "host_root_fixture.h"
#include "iis/admin_base.h"
#include "iis/apphost.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "platform/utf.h"

namespace {

// Every test starts from a root whose metabase file holds one site, "/LM/W3SVC/1", with the
// comment "shop". It is saved rather than only held in memory because the tests open it through
// separate objects.
class iis_hosts : public host_root_fixture {
 protected:
  // The base fixture's SetUp has to run before the metabase is saved. A failed ASSERT here keeps
  // the test body from running, so the tests may take the site for granted.
  void SetUp() override {
    host_root_fixture::SetUp();
    iis::metabase_c mb;
    ASSERT_TRUE(mb.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "shop"}}}));
    ASSERT_TRUE(mb.save());
  }
  // Asks twice: the first call offers no room and yields only the size needed, the second fills a
  // buffer of that size. The zeros for user type and data type filter nothing out, so items of
  // both user types used below come back.
  static std::vector<iis::data_item_s> all_items(iis::admin_base_c& admin, const std::u16string& path) {
    uint32_t count = 0, set = 0, need = 0;
    admin.GetAllData(0, path, 0, 0, 0, &count, &set, 0, nullptr, &need);
    // The extra byte keeps the buffer from being empty when the first call leaves need at 0. The
    // size passed on is still need, so the spare byte is never offered to GetAllData.
    std::vector<uint8_t> buf(need + 1);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this method returns a
    // vector.
    EXPECT_EQ(admin.GetAllData(0, path, 0, 0, 0, &count, &set, need, buf.data(), &need), 0);
    std::vector<iis::data_item_s> out;
    for (uint32_t i = 0; i < count; ++i) {
      iis::getall_record_s r;
      // The records lie one after another at the front of the buffer. They are copied out because
      // a byte buffer promises no alignment for a record.
      std::memcpy(&r, buf.data() + i * sizeof r, sizeof r);
      // data_offset counts from the start of the buffer, not from the record. The string is built
      // with its length, so bytes after a NUL are kept.
      out.push_back({r.id, r.attributes, r.user_type, r.data_type,
                     std::string(reinterpret_cast<const char*>(buf.data()) + r.data_offset, r.data_len)});
    }
    return out;
  }
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, not a failure.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Sets one item by its full path, with handle 0 as the root, and hands back the raw result so that
// callers can expect a refusal as well as success.
int32_t iis_hosts_set(iis::admin_base_c& admin, const std::u16string& path, const iis::data_item_s& item) {
  iis::md_record_s r;
  r.id = item.id;
  r.attributes = item.attributes;
  r.user_type = item.user_type;
  r.data_type = item.data_type;
  r.data_len = static_cast<uint32_t>(item.bytes.size());
  // The record wants a writable pointer and the item is const, hence the copy. It must live until
  // SetData returns, because r.data points into it.
  std::string bytes = item.bytes;
  r.data = reinterpret_cast<uint8_t*>(bytes.data());
  return admin.SetData(0, path, r);
}

}  // namespace

TEST_F(iis_hosts, items_keep_their_types_flags_and_bytes_through_the_file) {
  // Byte strings with a NUL are built with an explicit length, as a plain literal would end at the
  // first NUL. Texts are UTF-16 with their terminator: "s" is the four bytes 's', 0, 0, 0.
  const struct {
    const char* what;
    iis::data_item_s item;
    bool kept;
  } cases[] = {
      {"no bytes", {7001, 0, 1, iis::md_binary, ""}, true},
      {"binary with NULs and controls", {7002, 1, 2, iis::md_binary, std::string("\0\x01\xff<\"&", 6)}, true},
      {"an unnamed DWORD", {9041, 1, 1, iis::md_dword, std::string("\0\0\0\0", 4)}, true},
      {"an unnamed text with a control", {7003, 0, 1, iis::md_string, std::string("a\x01\0\0", 4)}, true},
      {"a secure named text", {iis::md_server_comment, 4, 1, iis::md_string, std::string("s\0\0\0", 4)}, true},
      {"a named expandable text", {iis::md_vr_path, 0, 2, iis::md_expandsz, std::string("%\0x\0\0\0", 6)}, true},
      {"a DWORD of three bytes", {7004, 0, 1, iis::md_dword, std::string("\0\0\0", 3)}, false},
      {"no such data type", {7005, 0, 1, 9, "x"}, false},
      {"a named item of another type", {iis::md_server_state, 0, 1, iis::md_string, std::string("2\0\0\0", 4)}, false},
  };
  // One writer serves all cases, so the items pile up on the same site. The named comment replaces
  // "shop", which the check after the loop relies on.
  std::unique_ptr<iis::admin_base_c> admin;
  ASSERT_EQ(iis::admin_base_c::create(&admin), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One comparison covers both outcomes: a kept case must return 0, a refused one must not.
    EXPECT_EQ(iis_hosts_set(*admin, u"/LM/W3SVC/1", c.item) == 0, c.kept);
    if (!c.kept) continue;
    // Read back by a fresh object, from the file.
    std::unique_ptr<iis::admin_base_c> reader;
    ASSERT_EQ(iis::admin_base_c::create(&reader), 0);
    // Without this flag an item missing from the file would pass unnoticed, since the comparisons
    // run only on a matching id.
    bool found = false;
    for (const iis::data_item_s& got : all_items(*reader, u"/LM/W3SVC/1"))
      if (got.id == c.item.id) {
        found = true;
        EXPECT_EQ(got.attributes, c.item.attributes);
        EXPECT_EQ(got.user_type, c.item.user_type);
        EXPECT_EQ(got.data_type, c.item.data_type);
        EXPECT_EQ(got.bytes, c.item.bytes);
      }
    EXPECT_TRUE(found);
  }
  // A file of the older form (no types beside the values) reads as before.
  iis::metabase_c mb;
  ASSERT_TRUE(mb.load(nullptr));
  // The four bytes set above come back as the plain text "s": the terminator belongs to the item's
  // bytes and not to the value in the node.
  EXPECT_EQ(mb.find("/LM/W3SVC/1")->keys.at("ServerComment"), "s");
  ASSERT_TRUE(mb.load_text("<metabase><node path=\"/LM/W3SVC/2\" class=\"IIsWebServer\"><key name=\"#9041\" "
                           "value=\"1\"/></node></metabase>",
                           nullptr));
  std::vector<iis::data_item_s> items;
  // Item 0 is the key type made from the class, so the unnamed key is item 1. With no type beside
  // it, "1" is read as text and not as a number, giving '1', 0 and a two-byte NUL.
  ASSERT_TRUE(iis::node_items(*mb.find("/LM/W3SVC/2"), &items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].data_type, iis::md_string);
  EXPECT_EQ(items[1].bytes, std::string("1\0\0\0", 4));
  // A form the file cannot mean is refused whole.
  for (const char* bad : {"type=\"x\"", "hex=\"1\" value=\"zz\"", "type=\"99999999999\""}) {
    // A value is added only where the bad form brings none of its own. Two value attributes would
    // be malformed XML and would hide the fault under test. The first case becomes name="#7"
    // value="00" type="x".
    const std::string text = std::string("<metabase><node path=\"/LM/W3SVC/2\" class=\"\"><key name=\"#7\" ") +
                             (std::strstr(bad, "value") ? "" : "value=\"00\" ") + bad + "/></node></metabase>";
    iis::metabase_c other;
    // The refusal may come from either step. If the text does not load, the case has passed; if it
    // loads, node_items must refuse it. The last type, 99999999999, is beyond 32 bits.
    if (other.load_text(text, nullptr)) {
      std::vector<iis::data_item_s> got;
      EXPECT_FALSE(iis::node_items(*other.find("/LM/W3SVC/2"), &got)) << bad;
    }
  }
}

TEST_F(iis_hosts, another_host_is_its_own_root_and_every_reader_sees_every_change) {
  // The other host's root is a directory under this test's own root, with its own iis directory
  // for the metabase and the faults.
  const std::string other = plat::host_path("hosts/b");
  std::unique_ptr<iis::admin_base_c> here, there, there_too;
  ASSERT_EQ(iis::admin_base_c::create(&here), 0);
  ASSERT_EQ(iis::admin_base_c::create_on(other, &there), 0);  // no metabase yet: an empty one
  ASSERT_EQ(iis::admin_base_c::create_on(other, &there_too), 0);
  // The key does not exist yet, so SetData creates it along with the item. The reads that follow
  // show that it reaches the file without a separate save, and only the file of this host.
  EXPECT_EQ(iis_hosts_set(*there, u"/LM/W3SVC/5", {iis::md_server_comment, 0, 1, iis::md_string, std::string("b\0\0\0", 4)}), 0);
  EXPECT_NE(read(other + "/iis/metabase.xml").find("/LM/W3SVC/5"), std::string::npos);
  EXPECT_EQ(read(plat::host_path("iis/metabase.xml")).find("/LM/W3SVC/5"), std::string::npos);
  uint32_t h = 0;
  EXPECT_EQ(here->OpenKey(0, u"/LM/W3SVC/5", 1, 0, &h), iis::e_path_not_found);

  // Reader and writer apart, in both orders: the reader has read the tree
  // before each change and must not answer from what it read.
  ASSERT_EQ(there_too->OpenKey(0, u"/LM/W3SVC/5", 1, 0, &h), 0);
  EXPECT_EQ(iis_hosts_set(*there, u"/LM/W3SVC/6", {iis::md_server_comment, 0, 1, iis::md_string, std::string("c\0\0\0", 4)}), 0);
  EXPECT_EQ(there_too->OpenKey(0, u"/LM/W3SVC/6", 1, 0, &h), 0);
  EXPECT_EQ(there->DeleteKey(0, u"/LM/W3SVC/5"), 0);
  EXPECT_EQ(there_too->OpenKey(0, u"/LM/W3SVC/5", 1, 0, &h), iis::e_path_not_found);
  // A writer whose view is older than the file changes the file's tree, not
  // its own: nothing another wrote is lost.
  iis::metabase_c direct(other);
  // direct now holds sites as they stand in the file and adds 7 behind the back of there_too,
  // whose last look at the tree was before that.
  ASSERT_TRUE(direct.load(nullptr));
  ASSERT_TRUE(direct.put({"/LM/W3SVC/7", "IIsWebServer"}));
  ASSERT_TRUE(direct.save());
  // If there_too saved the tree it last read, site 7 would vanish here. It has to take up the
  // file's tree first and then add 8.
  EXPECT_EQ(iis_hosts_set(*there_too, u"/LM/W3SVC/8", {iis::md_server_comment, 0, 1, iis::md_string, std::string("d\0\0\0", 4)}), 0);
  // direct's own tree has no site 8, so it must load again before the three lookups.
  ASSERT_TRUE(direct.load(nullptr));
  EXPECT_NE(direct.find("/LM/W3SVC/7"), nullptr);
  EXPECT_NE(direct.find("/LM/W3SVC/8"), nullptr);
  EXPECT_NE(direct.find("/LM/W3SVC/6"), nullptr);
  // A failed change leaves the file and what the next reader sees as they were.
  std::ofstream(other + "/iis/faults") << "SetData /LM/W3SVC/9 80070005\n";
  EXPECT_EQ(iis_hosts_set(*there, u"/LM/W3SVC/9", {iis::md_server_comment, 0, 1, iis::md_string, std::string("e\0\0\0", 4)}),
            static_cast<int32_t>(0x80070005));
  // Two bytes are no DWORD. The refusal must not leave a half-made item, which would show as a
  // third one in the count below.
  EXPECT_EQ(iis_hosts_set(*there, u"/LM/W3SVC/8", {iis::md_server_state, 0, 1, iis::md_dword, "xx"}), iis::e_invalid_parameter);
  EXPECT_EQ(there->OpenKey(0, u"/LM/W3SVC/9", 1, 0, &h), iis::e_path_not_found);
  EXPECT_EQ(all_items(*there, u"/LM/W3SVC/8").size(), 2u);  // the key type and the comment
  // The faults of one host are not the other's.
  EXPECT_EQ(iis_hosts_set(*here, u"/LM/W3SVC/9", {iis::md_server_comment, 0, 1, iis::md_string, std::string("e\0\0\0", 4)}), 0);
}

TEST_F(iis_hosts, iis7_child_elements_new_collection_items_and_site_sections) {
  // The file must be there before the manager is created. It declares four sections, some in
  // nested groups, and one site with a single binding and FTP settings.
  std::ofstream(plat::host_path("iis/applicationHost.config"))
      << "<configuration><configSections><sectionGroup name=\"system.applicationHost\"><section name=\"sites\"/>"
         "</sectionGroup><sectionGroup name=\"system.ftpServer\"><sectionGroup name=\"security\"><section "
         "name=\"authorization\"/><section name=\"ipSecurity\"/></sectionGroup><section name=\"log\"/></sectionGroup>"
         "</configSections><system.applicationHost><sites><site name=\"ftp\" id=\"1\"><bindings><binding "
         "protocol=\"ftp\" bindingInformation=\"*:21:\"/></bindings><ftpServer serverAutoStart=\"true\"><security>"
         "<ssl controlChannelPolicy=\"SslAllow\"/></security></ftpServer></site></sites></system.applicationHost>"
         "</configuration>";
  std::unique_ptr<iis::ah_admin_manager_c> mgr;
  ASSERT_EQ(iis::ah_admin_manager_c::create(&mgr), 0);
  iis::ah_variant_s v;
  ASSERT_EQ(mgr->GetMetadata(u"availableSections", &v), 0);
  // Group names are joined to the section with slashes and the sections with commas, in file
  // order: "log" stands after the nested group and so comes last.
  EXPECT_EQ(plat::utf16_to_utf8(v.bstr),
            "system.applicationHost/sites,system.ftpServer/security/authorization,system.ftpServer/security/"
            "ipSecurity,system.ftpServer/log");
  EXPECT_LT(mgr->GetMetadata(u"somethingElse", &v), 0);
  ASSERT_EQ(mgr->GetMetadata(u"lockMetadata", &v), 0);
  EXPECT_EQ(v.vt, iis::vt_bool);
  EXPECT_FALSE(v.b);
  v.b = true;
  ASSERT_EQ(mgr->SetMetadata(u"lockMetadata", v), 0);
  ASSERT_EQ(mgr->GetMetadata(u"lockMetadata", &v), 0);
  EXPECT_TRUE(v.b);
  // The value is still set, but a variant marked as text is not accepted for a flag.
  v.vt = iis::vt_bstr;
  EXPECT_LT(mgr->SetMetadata(u"lockMetadata", v), 0);

  std::shared_ptr<iis::ah_element_c> sites, site, bindings, made;
  ASSERT_EQ(mgr->GetAdminSection(u"system.applicationHost/sites", u"MACHINE/WEBROOT/APPHOST", &sites), 0);
  std::shared_ptr<iis::ah_collection_c> list, items;
  ASSERT_EQ(sites->get_Collection(&list), 0);
  // The index travels in i4, and the variant is used again for the child elements below.
  // Untouched, it picks the first item, the only site.
  iis::ah_variant_s at;
  at.vt = iis::vt_i2;
  ASSERT_EQ(list->get_Item(at, &site), 0);
  // A site's child elements: its bindings and its FTP settings, not the
  // items of a collection.
  std::shared_ptr<iis::ah_child_elements_c> children;
  ASSERT_EQ(site->get_ChildElements(&children), 0);
  uint32_t count = 0;
  ASSERT_EQ(children->get_Count(&count), 0);
  std::vector<std::string> names;
  for (int i = 0; i < static_cast<int>(count); ++i) {
    at.i4 = i;
    std::shared_ptr<iis::ah_element_c> child;
    std::u16string name;
    ASSERT_EQ(children->get_Item(at, &child), 0);
    child->get_Name(&name);
    names.push_back(plat::utf16_to_utf8(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bindings", "ftpServer"}));
  // Indexes run from 0 to count - 1, so with two children index 2 is the first one refused.
  at.i4 = static_cast<int32_t>(count);
  std::shared_ptr<iis::ah_element_c> none;
  EXPECT_EQ(children->get_Item(at, &none), iis::e_invalid_index);
  ASSERT_EQ(site->GetElementByName(u"bindings", &bindings), 0);
  // The file has a binding in here, yet the count is 0: it is an item of the collection and not a
  // child element.
  ASSERT_EQ(bindings->get_ChildElements(&children), 0);
  ASSERT_EQ(children->get_Count(&count), 0);
  EXPECT_EQ(count, 0u);

  // New bindings: the one the site holds is refused, the others added.
  ASSERT_EQ(bindings->get_Collection(&items), 0);
  EXPECT_EQ(items->CreateNewElement(u"site", &made), static_cast<int32_t>(0x80070057));  // not this collection's
  // The first row differs from the file's binding only in the case of the protocol and still
  // counts as the same. The second changes the port, the third the address, and either is enough
  // to make a new binding.
  const struct {
    const char16_t* protocol;
    const char16_t* information;
    int32_t added;
  } news[] = {{u"FTP", u"*:21:", iis::e_ah_already_exists}, {u"ftp", u"*:2121:", 0}, {u"ftp", u"10.0.0.1:21:", 0}};
  for (const auto& n : news) {
    // Each round needs an element of its own. After the loop, made still holds the last one added,
    // which the repeated AddElement below relies on.
    ASSERT_EQ(items->CreateNewElement(u"binding", &made), 0);
    std::shared_ptr<iis::ah_property_c> p;
    iis::ah_variant_s text;
    text.vt = iis::vt_bstr;
    ASSERT_EQ(made->GetPropertyByName(u"protocol", &p), 0);  // a new item takes any property
    text.bstr = n.protocol;
    ASSERT_EQ(p->put_Value(text), 0);
    ASSERT_EQ(made->GetPropertyByName(u"bindingInformation", &p), 0);
    text.bstr = n.information;
    ASSERT_EQ(p->put_Value(text), 0);
    EXPECT_EQ(items->AddElement(made, -1), n.added);
  }
  EXPECT_EQ(items->AddElement(made, -1), static_cast<int32_t>(0x80070057));  // added already
  std::shared_ptr<iis::ah_property_c> odd;
  EXPECT_EQ(made->GetPropertyByName(u"a<b", &odd), iis::e_element_not_found);  // no attribute the file can hold
  ASSERT_EQ(made->GetPropertyByName(u"protocol", &odd), 0);
  iis::ah_variant_s control;
  control.vt = iis::vt_bstr;
  control.bstr = u"ftp\u0001";
  EXPECT_EQ(odd->put_Value(control), static_cast<int32_t>(0x80070057));  // nor a value it can hold
  ASSERT_EQ(items->CreateNewElement(u"binding", &made), 0);                  // never added: freed with the document
  // One binding from the file and two added make 3. Neither the refused duplicate nor the element
  // created last and never added is counted.
  ASSERT_EQ(items->get_Count(&count), 0);
  EXPECT_EQ(count, 3u);

  // A site's sections lie in its location: made for a declared section only.
  std::shared_ptr<iis::ah_element_c> section;
  // The last part of the path, "ftp", is the site's name. The file declares ipSecurity but holds
  // no such element, so asking for it creates one under a location for that site.
  ASSERT_EQ(mgr->GetAdminSection(u"system.ftpServer/security/ipSecurity", u"MACHINE/WEBROOT/APPHOST/ftp", &section), 0);
  std::u16string section_name;
  ASSERT_EQ(section->get_Name(&section_name), 0);
  EXPECT_EQ(section_name, u"system.ftpServer/security/ipSecurity");
  EXPECT_EQ(mgr->GetAdminSection(u"system.ftpServer/undeclared", u"MACHINE/WEBROOT/APPHOST/ftp", &section),
            iis::e_element_not_found);
  // The new bindings and the section are looked for in the file only after this call, which writes
  // them out.
  ASSERT_EQ(mgr->CommitChanges(), 0);
  const std::string file = read(plat::host_path("iis/applicationHost.config"));
  EXPECT_NE(file.find("bindingInformation=\"*:2121:\""), std::string::npos);
  EXPECT_NE(file.find("bindingInformation=\"10.0.0.1:21:\""), std::string::npos);
  EXPECT_NE(file.find("<location path=\"ftp\">"), std::string::npos) << file;
  // The failed request for an undeclared section must leave no trace in what was committed.
  EXPECT_EQ(file.find("undeclared"), std::string::npos);
}
