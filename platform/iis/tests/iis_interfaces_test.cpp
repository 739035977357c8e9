// The administration interface, ADSI objects and IIS 7 configuration of the
// IIS stand-in: typed items and their sizing, the changes on disk, the
// scripted answers and the bounds of what the files may hold.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "host_root_fixture.h"
#include "iis/admin_base.h"
#include "iis/adsi.h"
#include "iis/apphost.h"
#include "iis/metabase.h"
#include "platform/host_root.h"

namespace {

// Each test gets a site with items of several kinds: text, a number, a list with one binding to a
// line, an unnamed item and a name that is no item. A virtual directory lies below it.
class iis_interfaces : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    iis::metabase_c mb;
    ASSERT_TRUE(mb.put({"/LM/W3SVC/1",
                        "IIsWebServer",
                        {{"ServerComment", "shop"},
                         {"ServerState", "2"},
                         {"ServerBindings", ":80:\n:8080:host"},
                         {"#5000", "extra"},
                         {"Unknown", "not an item"}}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "C:\\www"}}}));
    ASSERT_TRUE(mb.save());
    // Created after the save so that it finds the nodes on disk. Any success code will do, not
    // just 0.
    ASSERT_GE(iis::admin_base_c::create(&_admin), 0);
  }
  // Replaces the whole script, so lines from an earlier call no longer apply. The stream closes
  // with the statement, and the next call can read the file.
  static void script(const std::string& lines) {
    std::ofstream(plat::host_path("iis/faults"), std::ios::trunc) << lines;
  }
  std::unique_ptr<iis::admin_base_c> _admin;
};

// Joins byte pairs, low byte first, so ':' and 0 become u':'. NULs are kept for comparing
// terminators, and an odd byte at the end is dropped.
std::u16string iis_test_text(const uint8_t* p, uint32_t len) {
  std::u16string out;
  for (uint32_t i = 0; i + 1 < len; i += 2) out.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
  return out;
}

}  // namespace

TEST_F(iis_interfaces, all_data_is_sized_then_read_with_its_types) {
  uint32_t count = 0, set = 0, need = 0;
  // With no buffer the call fails but still reports the size, which is what the next allocation
  // uses.
  EXPECT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/1", 1, 0, 0, &count, &set, 0, nullptr, &need), iis::e_insufficient_buffer);
  std::vector<uint8_t> buf(need);
  uint32_t short_need = 0;
  // One byte too few must fail as well. The size goes to a separate variable so that need stays
  // intact for the call that succeeds.
  EXPECT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/1", 1, 0, 0, &count, &set, need - 1, buf.data(), &short_need),
            iis::e_insufficient_buffer);
  ASSERT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/1", 1, 0, 0, &count, &set, need, buf.data(), &need), 0);
  // Key type, then the named keys in name order and the unnamed one; a name
  // the table does not know is no item.
  ASSERT_EQ(count, 5u);
  std::vector<iis::getall_record_s> r(count);
  std::memcpy(r.data(), buf.data(), count * sizeof r[0]);
  // Lengths are in 16-bit units with terminators: the bindings take 4 + 1 + 10 + 1 + 1 = 17, the
  // last being the end of the list. The DWORD 2 reads as the units 2 and 0. '#' sorts before
  // letters, so item 5000 follows the key type.
  const struct {
    uint32_t id, data_type;
    std::u16string bytes;
  } expected[] = {{iis::md_key_type, iis::md_string, std::u16string(u"IIsWebServer\0", 13)},
                  {5000, iis::md_string, std::u16string(u"extra\0", 6)},
                  {iis::md_server_bindings, iis::md_multisz, std::u16string(u":80:\0:8080:host\0\0", 17)},
                  {iis::md_server_comment, iis::md_string, std::u16string(u"shop\0", 5)},
                  {iis::md_server_state, iis::md_dword, std::u16string(u"\x0002\0", 2)}};
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].id, expected[i].id);
    EXPECT_EQ(r[i].data_type, expected[i].data_type);
    // Stops the test before the next line could read past the buffer.
    ASSERT_LE(r[i].data_offset + r[i].data_len, need);
    EXPECT_EQ(iis_test_text(buf.data() + r[i].data_offset, r[i].data_len), expected[i].bytes);
  }
  // Filtered by user type: the directory's path alone.
  ASSERT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/1/ROOT", 1, iis::md_ut_file, iis::md_string, &count, &set, 0, nullptr,
                               &need),
            iis::e_insufficient_buffer);
  // The size belongs to this node and filter, so the buffer is fitted anew. The directory's key
  // type does not match the filter, which leaves one item.
  buf.assign(need, 0);
  ASSERT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/1/ROOT", 1, iis::md_ut_file, iis::md_string, &count, &set, need,
                               buf.data(), &need),
            0);
  EXPECT_EQ(count, 1u);
  // A well-formed path with no node and a path with ".." are told apart: the first is not found,
  // the second is an invalid parameter.
  EXPECT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/9", 1, 0, 0, &count, &set, 0, nullptr, &need), iis::e_path_not_found);
  EXPECT_EQ(_admin->GetAllData(0, u"/LM/W3SVC/../x", 1, 0, 0, &count, &set, 0, nullptr, &need),
            iis::e_invalid_parameter);
}

TEST_F(iis_interfaces, keys_data_and_changes_through_handles) {
  uint32_t key = 0;
  // The calls below name their node relative to this handle, so u"1" stands for "/LM/W3SVC/1".
  ASSERT_EQ(_admin->OpenKey(0, u"/LM/W3SVC", iis::md_permission_write, 1000, &key), 0);
  char16_t name[iis::name_chars];
  // Index 0 is the site and index 1 already ends the list: only direct children are listed, not
  // the ROOT below the site.
  ASSERT_EQ(_admin->EnumKeys(key, u"", name, 0), 0);
  EXPECT_EQ(std::u16string(name), u"1");
  EXPECT_EQ(_admin->EnumKeys(key, u"", name, 1), iis::e_no_more_items);
  uint32_t state = 0, need = 0;
  iis::md_record_s rec;
  rec.id = iis::md_server_state;
  // The record points at state with room for four bytes. The same record serves SetData later, so
  // changing state changes what is written.
  rec.data_len = sizeof state;
  rec.data = reinterpret_cast<uint8_t*>(&state);
  ASSERT_EQ(_admin->GetData(key, u"1", &rec, &need), 0);
  EXPECT_EQ(state, 2u);
  state = 4;
  rec.data_type = iis::md_dword;
  rec.user_type = iis::md_ut_server;
  ASSERT_EQ(_admin->SetData(key, u"1", rec), 0);
  iis::metabase_c mb;
  ASSERT_TRUE(mb.load(nullptr));
  // The four bytes are stored as decimal text, here "4".
  EXPECT_EQ(mb.find("/LM/W3SVC/1")->keys.at("ServerState"), "4");
  // Bytes that do not fit the item's type are refused.
  rec.data_len = 3;
  EXPECT_EQ(_admin->SetData(key, u"1", rec), iis::e_invalid_parameter);
  char16_t paths[64];
  uint32_t chars = 0;
  ASSERT_EQ(_admin->GetDataPaths(0, u"/LM/W3SVC", iis::md_vr_path, 0, 64, paths, &chars), 0);
  // The paths come as a list with a NUL after each and one more at the end: 16 characters and 2
  // NULs make 18, and chars counts them all.
  EXPECT_EQ(std::u16string(paths, chars), std::u16string(u"/LM/W3SVC/1/ROOT\0\0", 18));
  ASSERT_EQ(_admin->DeleteChildKeys(key, u"1"), 0);
  ASSERT_EQ(_admin->DeleteKey(key, u"1"), 0);
  EXPECT_EQ(_admin->CloseKey(key), 0);
  EXPECT_EQ(_admin->CloseKey(key), iis::e_invalid_handle);
  // mb still holds the tree loaded before the deletions, so it has to be read again.
  ASSERT_TRUE(mb.load(nullptr));
  EXPECT_TRUE(mb.subtree("/LM/W3SVC/1").empty());
}

TEST_F(iis_interfaces, adsi_reads_bindings_and_starts_and_stops) {
  std::unique_ptr<iis::ads_object_c> site;
  // The scheme and host are matched without regard to case. The path after the host maps to
  // "/LM/W3SVC/1" in the metabase.
  ASSERT_EQ(iis::ADsOpenObject(u"iis://LOCALHOST/W3SVC/1", nullptr, nullptr, 0, &site), 0);
  iis::ads_value_s v;
  ASSERT_EQ(site->Get(u"ServerBindings", &v), 0);
  EXPECT_EQ(v.items, (std::vector<std::string>{":80:", ":8080:host"}));
  EXPECT_EQ(site->Get(u"SecureBindings", &v), iis::e_ads_property_not_found);
  int32_t id = 0;
  // A method is run in two steps, its name turned into an id and the id invoked. Stop moves the
  // state from 2 to 4, and the same object reports the new value.
  ASSERT_EQ(site->GetIDsOfNames(u"Stop", &id), 0);
  ASSERT_EQ(site->Invoke(id), 0);
  ASSERT_EQ(site->Get(u"ServerState", &v), 0);
  EXPECT_EQ(v.num, 4);
  EXPECT_EQ(site->GetIDsOfNames(u"Pause", &id), iis::e_disp_unknown_name);
  EXPECT_EQ(iis::ADsOpenObject(u"IIS://localhost/W3SVC/2", nullptr, nullptr, 0, &site), iis::e_path_not_found);
  EXPECT_EQ(iis::ADsOpenObject(u"LDAP://localhost/W3SVC/1", nullptr, nullptr, 0, &site), iis::e_ads_bad_pathname);
  // A scripted answer for one call and path.
  script("ADsOpenObject /LM/W3SVC/1 80070005\n");
  EXPECT_EQ(iis::ADsOpenObject(u"IIS://localhost/W3SVC/1", nullptr, nullptr, 0, &site), static_cast<int32_t>(0x80070005));
}

TEST_F(iis_interfaces, the_iis7_file_and_its_bounds) {
  const std::string file = plat::host_path("iis/applicationHost.config");
  std::unique_ptr<iis::ah_admin_manager_c> mgr;
  // With no configuration file the manager cannot be created, as if IIS 7 were not installed.
  EXPECT_EQ(iis::ah_admin_manager_c::create(&mgr), iis::e_class_not_registered);
  std::ofstream(file) << "<configuration><system.applicationHost><sites><site name=\"a\" id=\"1\"><ftpServer "
                         "state=\"3\"/></site></sites></system.applicationHost></configuration>";
  ASSERT_EQ(iis::ah_admin_manager_c::create(&mgr), 0);
  std::shared_ptr<iis::ah_element_c> sites, site, ftp;
  ASSERT_EQ(mgr->GetAdminSection(u"system.applicationHost/sites", u"MACHINE/WEBROOT/APPHOST", &sites), 0);
  std::shared_ptr<iis::ah_collection_c> list;
  ASSERT_EQ(sites->get_Collection(&list), 0);
  iis::ah_variant_s at;
  at.vt = iis::vt_i2;
  ASSERT_EQ(list->get_Item(at, &site), 0);
  std::shared_ptr<iis::ah_property_c> p;
  ASSERT_EQ(site->GetPropertyByName(u"id", &p), 0);
  iis::ah_variant_s v;
  ASSERT_EQ(p->get_Value(&v), 0);
  EXPECT_EQ(v.vt, iis::vt_ui4);
  EXPECT_EQ(v.ui4, 1u);
  // The site element has no state attribute of its own. Its state comes from the metabase, unlike
  // that of ftpServer, which the file holds.
  ASSERT_EQ(site->GetPropertyByName(u"state", &p), 0);
  ASSERT_EQ(p->get_Value(&v), 0);
  EXPECT_EQ(v.i4, 1);  // the metabase's "ServerState" 2
  ASSERT_EQ(site->GetElementByName(u"ftpServer", &ftp), 0);
  std::shared_ptr<iis::ah_methods_c> methods;
  std::shared_ptr<iis::ah_method_c> start;
  std::shared_ptr<iis::ah_method_instance_c> run;
  ASSERT_EQ(ftp->get_Methods(&methods), 0);
  // Index 0 is the start method. It is run through an instance, and its effect is on disk without
  // a CommitChanges.
  ASSERT_EQ(methods->get_Item(at, &start), 0);
  ASSERT_EQ(start->CreateInstance(&run), 0);
  ASSERT_EQ(run->Execute(), 0);
  // A second manager reads the file afresh, so the state it finds, 1 in place of 3, must have been
  // written by Execute.
  std::unique_ptr<iis::ah_admin_manager_c> again;
  ASSERT_EQ(iis::ah_admin_manager_c::create(&again), 0);
  ASSERT_EQ(again->GetAdminSection(u"system.applicationHost/sites", u"", &sites), 0);
  ASSERT_EQ(sites->get_Collection(&list), 0);
  ASSERT_EQ(list->get_Item(at, &site), 0);
  ASSERT_EQ(site->GetElementByName(u"ftpServer", &ftp), 0);
  ASSERT_EQ(ftp->GetPropertyByName(u"state", &p), 0);
  ASSERT_EQ(p->get_Value(&v), 0);
  EXPECT_EQ(v.i4, 1);  // started, on disk
  // Too deep, not a configuration, or a state out of range.
  std::string deep = "<configuration>";
  // The loop runs to the limit inclusive, which puts ah_max_depth + 1 elements below the root. All
  // are closed again, so depth is the only thing wrong with the text.
  for (int i = 0; i <= iis::ah_max_depth; ++i) deep += "<a>";
  for (int i = 0; i <= iis::ah_max_depth; ++i) deep += "</a>";
  deep += "</configuration>";
  EXPECT_FALSE(iis::ah_admin_manager_c::check_text(deep));
  EXPECT_FALSE(iis::ah_admin_manager_c::check_text("<other/>"));
  std::ofstream(file, std::ios::trunc) << "<configuration><system.applicationHost><sites><site id=\"1\"><ftpServer "
                                          "state=\"9\"/></site></sites></system.applicationHost></configuration>";
  // A state out of range does not keep the file from loading or the property from being found.
  // Only reading its value fails.
  ASSERT_EQ(iis::ah_admin_manager_c::create(&again), 0);
  ASSERT_EQ(again->GetAdminSection(u"system.applicationHost/sites", u"", &sites), 0);
  ASSERT_EQ(sites->get_Collection(&list), 0);
  ASSERT_EQ(list->get_Item(at, &site), 0);
  ASSERT_EQ(site->GetElementByName(u"ftpServer", &ftp), 0);
  ASSERT_EQ(ftp->GetPropertyByName(u"state", &p), 0);
  EXPECT_LT(p->get_Value(&v), 0);
}

// Needs no host root: the nodes are built in memory and no file is touched.
TEST(iis_items, values_that_do_not_fit_their_type_are_refused) {
  // A state must be a decimal number that fits 32 bits, so a sign, 99999999999 and an empty text
  // are refused. An empty binding list is fine. A text with a NUL inside is not, since its reader
  // would stop there.
  const struct {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {{"ServerState", "4", true},         {"ServerState", "-1", false},
               {"ServerState", "99999999999", false}, {"ServerState", "", false},
               {"ServerBindings", "", true},      {"ServerComment", std::string("a\0b", 3), false},
               {"#12", "x", true},                {"#1002", "x", true}};
  // "#0012" is no second spelling of item 12: it is not an item at all.
  std::vector<iis::data_item_s> spelled;
  ASSERT_TRUE(iis::node_items({"/LM/W3SVC/1", "", {{"#12", "a"}, {"#0012", "b"}}}, &spelled));
  EXPECT_EQ(spelled.size(), 2u);  // the key type and #12
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    std::vector<iis::data_item_s> items;
    EXPECT_EQ(iis::node_items({"/LM/W3SVC/1", "IIsWebServer", {{c.name, c.value}}}, &items), c.ok);
  }
  // An empty line of a multi-string is no entry (it would end the list).
  std::vector<iis::data_item_s> items;
  ASSERT_TRUE(iis::node_items({"/LM/W3SVC/1", "IIsWebServer", {{"ServerBindings", "\n:80:\n"}}}, &items));
  ASSERT_EQ(items.size(), 2u);
  // Only ":80:" remains of the three lines: 4 characters, its NUL and the NUL that ends the list
  // are 6 units or 12 bytes. The literal is split because "\0" followed directly by '0' would be
  // read as one escape.
  EXPECT_EQ(items[1].bytes, std::string(":\0" "8\0" "0\0" ":\0" "\0\0" "\0\0", 12));
  // An item's bytes back into a node: a DWORD of four bytes, texts with their NUL.
  iis::node_s n{"/LM/W3SVC/1", "", {}};
  EXPECT_TRUE(iis::set_node_item(n, {iis::md_server_state, 0, 1, iis::md_dword, std::string("\x04\0\0\0", 4)}));
  EXPECT_FALSE(iis::set_node_item(n, {iis::md_server_state, 0, 1, iis::md_dword, "\x04"}));
  // Two bytes are the letter alone, without the terminator a text must end with. The next line
  // adds it and is accepted.
  EXPECT_FALSE(iis::set_node_item(n, {iis::md_server_comment, 0, 1, iis::md_string, std::string("a\0", 2)}));
  EXPECT_TRUE(iis::set_node_item(n, {iis::md_server_comment, 0, 1, iis::md_string, std::string("a\0\0\0", 4)}));
  // The refused one-byte DWORD has not disturbed the value set before it.
  EXPECT_EQ(n.keys.at("ServerState"), "4");
  EXPECT_EQ(n.keys.at("ServerComment"), "a");
}
