// The store and storage-group records, the version classes of the serial
// number, and the mailbox move list's XML form.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "host_root_fixture.h"
#include "platform/scm.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace {

// The prefix goes into base_name, which is what the sort compares; the name serves only to tell
// the stores apart in the result.
std::unique_ptr<e2k_mdb_c> exch_store_named(const char* name, const char* prefix) {
  auto s = std::make_unique<e2k_mdb_c>();
  s->cn_name = name;
  s->base_name = prefix;
  return s;
}

std::vector<std::string> exch_store_names(const ex2k_storage_group_c& g) {
  std::vector<std::string> names;
  for (const auto& [name, store] : g.stores) names.push_back(name + "/" + store->base_name);
  return names;
}

// Shared by the test and the destructors below, so the test sets it to 0 before it creates a
// store.
int exch_deleted = 0;

// The override on the destructor compiles only while e2k_mdb_c has a virtual one. That is what
// lets a group holding base class pointers run this destructor.
class counted_mdb_c : public e2k_mdb_c {
 public:
  ~counted_mdb_c() override { ++exch_deleted; }
};

class counted_group_c : public ex2k_storage_group_c {
 public:
  std::unique_ptr<e2k_mdb_c> new_store() override { return std::make_unique<counted_mdb_c>(); }
};

}  // namespace

TEST(ex2k_records, stores_sort_by_log_prefix_with_the_empty_prefix_last) {
  ex2k_storage_group_c g;
  EXPECT_TRUE(g.new_store()->private_mdb);  // a mailbox store until its class says otherwise
  // Compared byte by byte, "e00" would come after "E0A" and the empty prefix first. The expected
  // order a, b, c, none therefore needs both the comparison without case and the special place for
  // the empty prefix.
  for (auto [name, prefix] : std::vector<std::pair<const char*, const char*>>{
           {"none", ""}, {"b", "E01"}, {"a", "e00"}, {"c", "E0A"}})
    g.stores.emplace_back(name, exch_store_named(name, prefix));
  g.sort_stores_by_log_prefix();
  EXPECT_EQ(exch_store_names(g), (std::vector<std::string>{"a/e00", "b/E01", "c/E0A", "none/"}));

  const size_t before = g.stores.size();
  // A null pointer matches no store and leaves the list as it was; the same holds for
  // remove_storage_group on an empty record below.
  g.remove_store(nullptr);
  EXPECT_EQ(g.stores.size(), before);
  // A plain pointer to a store the list owns. It is good only up to the removal, which deletes the
  // store, and is not used after it.
  const e2k_mdb_c* b = g.stores[1].second.get();
  g.remove_store(b);
  EXPECT_EQ(exch_store_names(g), (std::vector<std::string>{"a/e00", "c/E0A", "none/"}));

  ex2k_ad_info_c info;
  info.remove_storage_group(nullptr);
  EXPECT_TRUE(info.storage_groups.empty());
}

TEST(ex2k_records, a_group_deletes_the_stores_of_its_derived_class) {
  exch_deleted = 0;
  {
    // The block ends the group's life before the count is read. The stores come from the
    // overridden new_store, so three deletions of the derived class are expected.
    counted_group_c g;
    for (int i = 0; i < 3; ++i) g.stores.emplace_back("s" + std::to_string(i), g.new_store());
  }
  EXPECT_EQ(exch_deleted, 3);
}

TEST(ex2k_records, version_class_of_the_serial_number) {
  // The limits show in neighbouring rows: 14.9 is still class 3 and 14.95 is class 4, while 9.0
  // stays in class 2. Text without a readable number gives 0, the same class as 6.0, so 0 does not
  // prove an Exchange 2000 server.
  const std::vector<std::pair<const char*, int>> cases = {
      {"Version 6.0 (Build 6249.4)", 0}, {"Version 6.5 (Build 7638.2)", 1}, {"Version 8.0 (Build 685.24)", 2},
      {"Version 8.1 (Build 240.6)", 2},  {"Version 14.2 (Build 247.5)", 3}, {"Version 14.9", 3},
      {"Version 14.95", 4},              {"Version 15.0 (Build 847.32)", 4}, {"Version x", 0},
      {"", 0},                           {"Version 5.5", 0},               {"Version 9.0", 2}};
  for (const auto& [serial, cls] : cases) {
    ex2k_ad_info_c info;
    info.serial_number = serial;
    EXPECT_EQ(info.get_exchange_version_class(), cls) << serial;
    // Classes 0 to 2 keep their stores in storage groups; from 3 on the databases stand alone.
    EXPECT_EQ(info.is_storage_group_version(), cls < 3) << serial;
  }
}

// Distinguished names in the home-store search are filter values: their
// parentheses, stars and backslashes escaped.
TEST(ex2k_records, the_home_store_search_escapes_both_names) {
  std::string f;
  // In a\,b* the backslash becomes \5c and the star \2a, while the comma stays, since it means
  // nothing in a filter. The second name would close the filter early and add a condition of its
  // own if it went in as it is.
  ex2k_ad_info_c::_fill_filter_4_serch_mdb_of_pdbs(f, "CN=Public (EXCH1),CN=a\\,b*", "CN=EXCH1)(cn=*");
  EXPECT_EQ(f, "(&(objectClass=msExchPrivateMDB)(msExchHomePublicMDB=CN=Public \\28EXCH1\\29,CN=a\\5c,b\\2a)"
               "(!(msExchOwningServer=CN=EXCH1\\29\\28cn=\\2a)))");
  // Without a server to leave out, the whole negated part is missing. The string is used again to
  // show that the call replaces its content.
  ex2k_ad_info_c::_fill_filter_4_serch_mdb_of_pdbs(f, "CN=P", nullptr);
  EXPECT_EQ(f, "(&(objectClass=msExchPrivateMDB)(msExchHomePublicMDB=CN=P))");
}

TEST(ex2k_records, clear_keeps_the_fields_the_ha_information_sets) {
  ex2k_ad_info_c info;
  info.cn_name = "EXCH1";
  info.owa_internal_url = "https://in";
  info.owa_external_url = "https://out";
  info.exch_site_name = "Site";
  info.nlb_mode = 3;
  info.computer_type = 9;
  info.initialized = true;
  info.oabs.emplace_back("CN=oab", "Unavailable");
  info.storage_groups.emplace_back("E00", info.new_storage_group());
  info._clear();
  EXPECT_FALSE(info.initialized);
  EXPECT_EQ(info.cn_name, "");
  // Set to 9 above and back to 2, not 0: _clear restores the starting value.
  EXPECT_EQ(info.computer_type, 2u);
  EXPECT_TRUE(info.oabs.empty());
  EXPECT_TRUE(info.storage_groups.empty());
  EXPECT_EQ(info.owa_internal_url + info.owa_external_url + info.exch_site_name, "https://inhttps://outSite");
  EXPECT_EQ(info.nlb_mode, 3u);
}

namespace {

std::string exch_saved(exch_mailbox_list_c& list) {
  xml_document_c doc;
  EXPECT_TRUE(list.save(doc));
  utl_stream_c text;
  doc.write_node(nullptr, text, true);
  // An empty stream can hand out a null pointer, from which no std::string may be built.
  return text.c_str() ? text.c_str() : "";
}

std::unique_ptr<exch_mailbox_c> exch_mailbox(const char* account, const char* source) {
  auto m = std::make_unique<exch_mailbox_c>();
  m->display_name = std::string("User ") + account;
  m->mail = std::string(account) + "@corp.example";
  m->sam_account_name = account;
  m->source_db = source;
  m->trg_db = "CN=Target";
  return m;
}

}  // namespace

TEST(ex2k_mailbox_list, saved_and_read_back) {
  exch_mailbox_list_c empty;
  const std::string empty_text = exch_saved(empty);
  EXPECT_NE(empty_text.find("<exch_mailbox_list_root version=\"16.5\" label=\"7\">"), std::string::npos) << empty_text;
  EXPECT_NE(empty_text.find("<exch_mailbox_list"), std::string::npos);
  // The blank after the name matters: without it the search would also hit the exch_mailbox_list
  // element.
  EXPECT_EQ(empty_text.find("<exch_mailbox "), std::string::npos);
  EXPECT_EQ(empty_text.rfind("<?xml version=\"1.0\"", 0), 0u) << empty_text;

  exch_mailbox_list_c list;
  list.add(exch_mailbox("amy", "CN=DB1"));
  list.add(exch_mailbox("amy", "CN=DB2"));  // one account twice: both kept
  auto odd = std::make_unique<exch_mailbox_c>();
  // Quote, angle brackets and ampersand would break an attribute if written as they are, so this
  // account shows that they are escaped on saving and restored on loading.
  odd->sam_account_name = "q\"<&>";
  list.add(std::move(odd));
  const std::string text = exch_saved(list);
  EXPECT_NE(text.find("<exch_mailbox displayName=\"User amy\" mail=\"amy@corp.example\" sAMAccountName=\"amy\" "
                      "source_db=\"CN=DB1\" trg_db=\"CN=Target\""),
            std::string::npos)
      << text;

  xml_document_c doc;
  ASSERT_TRUE(doc.load_from_str(text.c_str(), true, true));
  exch_mailbox_list_c read;
  // A record from before the load. With three records expected afterwards, one that was kept would
  // make four, and a second load that added to the first would make six or more.
  read.add(exch_mailbox("old", "CN=Old"));
  ASSERT_TRUE(read.load(doc));
  ASSERT_TRUE(read.load(doc));  // a second reading replaces the first
  ASSERT_EQ(read.mailboxes().size(), 3u);
  EXPECT_EQ(read.mailboxes()[0].second->source_db, "CN=DB1");
  EXPECT_EQ(read.mailboxes()[1].second->source_db, "CN=DB2");
  EXPECT_EQ(read.mailboxes()[2].first, "q\"<&>");
  EXPECT_EQ(read.mailboxes()[2].second->mail, "");

  // Without the root element: false, the records kept.
  xml_document_c other;
  // The list element is there with a mailbox in it, but at the top and not below the root element
  // load looks for. The check must come before the old records are dropped.
  ASSERT_TRUE(other.load_from_str("<?xml version=\"1.0\"?><exch_mailbox_list><exch_mailbox sAMAccountName=\"x\"/>"
                                  "</exch_mailbox_list>",
                                  true, true));
  EXPECT_FALSE(read.load(other));
  xml_document_c none;
  EXPECT_FALSE(read.load(none));
  EXPECT_EQ(read.mailboxes().size(), 3u);
}

namespace {

class ex2k_is_version : public host_root_fixture {
 protected:
  void SetUp() override {
    // The base class goes first, as _root is used right after it to place the services file.
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
};

}  // namespace

// Without the information store's service, its program or the program's
// version resource, the version is not known.
TEST_F(ex2k_is_version, unknown_without_the_program_and_its_version) {
  // 5 is the answer for an unknown version, and each later step removes one reason for it without
  // changing the answer.
  EXPECT_EQ(get_exchange_is_version(), 5);
  // The command line has the program in quotes and an argument after it, so the path must be cut
  // out before the file can be looked for.
  plat::scm::service_config_s c{"MSExchangeIS", "Microsoft Exchange Information Store",
                          "\"C:\\Exchsrvr\\bin\\store.exe\" -service"};
  ASSERT_TRUE(plat::scm::create_service(c));
  EXPECT_EQ(get_exchange_is_version(), 5);  // no program
  // The file now exists where the service points, but two right letters at its start do not make
  // it an image with a version resource.
  put("Exchsrvr/bin/store.exe", "MZ not an image");
  EXPECT_EQ(get_exchange_is_version(), 5);
  utl_stream_c err;
  EXPECT_TRUE(exch_modify_dns_flag("a", "b", err));
}
