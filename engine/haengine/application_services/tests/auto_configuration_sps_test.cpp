// The SharePoint comparison: two hosts' SharePoint records (as their HA
// information documents carry them) and engine accounts give the findings,
// the configuration status and the relation map with its request flags.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/ha_info.h"
#include "scenario_conf/conf_env.h"
#include "sharepoint_iis/sps_support.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// One side of a comparison, written as text into the document that host() parses. Type and version
// go in unchanged, so a case can give whatever spelling it wants to test.
struct sps_host_s {
  const char* name;
  const char* type;
  const char* version;
  bool configured;
  const char* farm;  // farm id; null: no farm attributes
};

class auto_configuration_sps_test : public ::testing::Test {
 protected:
  // Loaded once for the suite; the findings' texts, which some tests search for host and account
  // names, come from this store.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    // The tables are set before the scope installs the environment, and the scope stands before
    // the scenario is built from its tree.
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/></object>"));
    conf = std::make_unique<scenario_conf_c>(tree);
    // The 8 is the same number that host() puts in server_type and that compare() expects back as
    // the application.
    conf->set_header(1, 1, 8, false);
  }
  // Sets the type, the initialised mark, the account and the SharePoint record, and leaves the
  // other fields of info alone. A second call on the same object therefore keeps flags such as
  // is_domain_admins_member, which a test must reset itself.
  static void host(ha_info_c& info, const sps_host_s& h, const char* user = "CORP\\engine") {
    info.server_type = 8;
    info.initialised = true;
    info.user_name = user;
    std::string doc = std::string("<r><MSSP_Server installed=\"TRUE\" configured=\"") +
                      (h.configured ? "true" : "false") + "\" server_type=\"" + h.type + "\" server_name=\"" +
                      h.name + "\" version=\"" + h.version + "\"";
    std::string sealed;
    // The record holds the password in sealed form, so the clear "pw-9" does not stand in the
    // document.
    ASSERT_TRUE(sps_seal_secret("pw-9", sealed));
    // The instance, database, farm id and password come together or not at all: a null farm leaves
    // out the four of them.
    if (h.farm) doc += std::string(" db_inst=\"SQL1\" config_db=\"Cfg\" farm_id=\"") + h.farm + "\" db_pwd=\"" + sealed + "\"";
    doc += "/></r>";
    xml_tree_c t;
    ASSERT_TRUE(t.load_from_str(doc.c_str(), false, true)) << doc;
    info.sps_record.read_from_xml(t.root());
  }
  // possible starts true, so the false expected when there is no map must have been written by the
  // comparison.
  struct compared_s {
    bool result = false;
    std::vector<std::string> ids, texts;
    bool needed = false, possible = true;
    std::string tree;
  };
  compared_s compare(ha_info_c& master, ha_info_c& replica) {
    compared_s c;
    std::vector<message_c> messages;
    utl_stream_c out;
    // The configurator's own flags: a comparison without a map has no root to carry them.
    auto_configuration_sps_c sps;
    c.result = sps._compare_db_configs(conf.get(), master, replica, out, messages, c.needed, c.possible);
    for (const message_c& m : messages) {
      c.ids.push_back(m.id());
      c.texts.push_back(m.text());
    }
    c.tree = out.length() ? out.c_str() : "";
    // The entry gives the same document, the flags on its root.
    std::vector<message_c> again;
    // The second comparison has its own stream and message list, so ids and texts hold the
    // findings of one comparison and not of two.
    utl_stream_c entry;
    EXPECT_EQ(auto_configuration_c::compare_db_configs(conf.get(), master, replica, entry, again), c.result);
    if (c.result) {
      // The flags start as the opposite of what is expected, and application at 13 where 8 is
      // expected, so a value that _get_flags leaves untouched fails the checks.
      bool needed = !c.needed, possible = !c.possible;
      int32_t application = 13;
      auto_configuration_c::_get_flags(entry.c_str(), application, needed, possible);
      EXPECT_EQ(needed, c.needed);
      EXPECT_EQ(possible, c.possible);
      EXPECT_EQ(application, 8);
    }
    return c;
  }
  // Returns a marker instead of failing, so the tables can expect an absence: "(none)" for a
  // missing item or attribute, "(no document)" for text that does not parse. The root is tried by
  // name first because migration_doc_root is the root itself.
  static std::string attr(const std::string& tree, const char* item, const char* name) {
    xml_tree_c doc;
    if (!auto_configuration_c::_parse_text(tree.c_str(), doc)) return "(no document)";
    xml_item_c* found = doc.root()->name_equals(item) ? doc.root() : xml_tree_find(doc.root(), item, true);
    const char* v = found ? found->attribute_text(name) : nullptr;
    return v ? v : "(none)";
  }

  // Members are destroyed in reverse order: the scenario goes first, then the scope, and the
  // environment it was given last.
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(auto_configuration_sps_test, findings_and_status) {
  const struct {
    const char* name;
    // Versions have to be compared part by part as numbers: 12.0.6219.999 is below 12.0.6219.1000,
    // though as text "999" sorts after "1000". Farm ids are matched without regard to case, as
    // "F1" and "f1" count as the same farm.
    sps_host_s master, replica;
    std::vector<std::string> ids;
    bool result;
    // In another farm means "different" for a WFE pair but "identical" for two single servers,
    // which need no configuration although F1 and F2 differ. With null here the loop expects an
    // empty tree and skips the columns that follow.
    const char* status;  // null: no map
    bool needed;
    const char* credential;  // "is_credential_needed" on the root
    // Of the two rows that need configuring, the 12.0 one expects "False" and the 14.0 one "True":
    // the farm passphrase came with SharePoint 2010. Where nothing is needed the attribute is
    // absent, not "False".
    const char* passphrase;
  } cases[] = {
      {"replica below the lowest version",
       {"SP1", "WFE", "12.0.6219.1000", true, "F1"}, {"SP2", "WFE", "12.0.6219.999", true, "F1"},
       {"ES00123", "ER00595"}, false, nullptr, true, "(none)", "(none)"},
      {"deployments differ",
       {"SP1", "WFE", "14.0.6029.1000", true, "F1"}, {"SP2", "APPLICATION", "14.0.6029.1000", true, "F1"},
       {"ER00638"}, false, nullptr, true, "(none)", "(none)"},
      {"replica in the master's farm",
       {"SP1", "WFE", "14.0.6029.1000", true, "F1"}, {"SP2", "WFE", "14.0.6029.1000", true, "f1"},
       {}, true, "identical", false, "(none)", "(none)"},
      {"single server and a replica in another farm",
       {"SP1", "SINGLESERVER", "14.0.6029.1000", true, "F1"}, {"SP2", "SINGLESERVER", "14.0.6029.1000", true, "F2"},
       {}, true, "identical", false, "(none)", "(none)"},
      {"replica in another farm",
       {"SP1", "WFE", "12.0.6219.1000", true, "F1"}, {"SP2", "WFE", "12.0.6219.1000", true, "F2"},
       {}, true, "different", true, "True", "False"},
      {"replica in no farm, a 2010 farm master",
       {"SP1", "WFE", "14.0.6029.1000", true, "F1"}, {"SP2", "WFE", "14.0.6029.1000", false, nullptr},
       {}, true, "none", true, "True", "True"},
      {"master in no farm",
       {"SP1", "WFE", "14.0.6029.1000", false, nullptr}, {"SP2", "WFE", "14.0.6029.1000", false, nullptr},
       {"ES00132"}, false, nullptr, true, "(none)", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ha_info_c master, replica;
    host(master, c.master);
    host(replica, c.replica);
    const compared_s got = compare(master, replica);
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.possible, c.status != nullptr);
    if (!c.status) {
      EXPECT_EQ(got.tree, "");
      continue;
    }
    EXPECT_EQ(got.needed, c.needed);
    EXPECT_EQ(attr(got.tree, "migration_data_root", "config_status"), c.status);
    EXPECT_EQ(attr(got.tree, "migration_data_root", "server_type"), c.master.type);
    EXPECT_EQ(attr(got.tree, "migration_doc_root", "is_credential_needed"), c.credential);
    EXPECT_EQ(attr(got.tree, "migration_doc_root", "is_farm_passphrase_needed"), c.passphrase);
    EXPECT_EQ(attr(got.tree, "migration_source_root", "configured"), "True");
    EXPECT_EQ(attr(got.tree, "migration_source_root", "db_inst"), "SQL1");
    // The target follows the replica's own state, so "False" is expected in the one mapped row
    // whose replica is in no farm.
    EXPECT_EQ(attr(got.tree, "migration_target_root", "configured"), c.replica.configured ? "True" : "False");
  }
  // The version finding names the replica only.
  ha_info_c master, replica;
  host(master, {"SP1", "WFE", "12.0.6219.1000", true, "F1"});
  host(replica, {"SP2", "WFE", "12.0.6219.999", true, "F1"});
  const compared_s got = compare(master, replica);
  ASSERT_FALSE(got.texts.empty());
  // The first finding is the one about the version. The master is at exactly 12.0.6219.1000, which
  // passes, so its name has no place in the text.
  EXPECT_NE(got.texts.front().find("SP2"), std::string::npos) << got.texts.front();
  EXPECT_EQ(got.texts.front().find("SP1"), std::string::npos) << got.texts.front();
}

TEST_F(auto_configuration_sps_test, accounts_and_a_master_without_its_farm_record) {
  const sps_host_s farm = {"SP1", "WFE", "14.0.6029.1000", true, "F1"};
  const sps_host_s member = {"SP2", "WFE", "14.0.6029.1000", true, "F1"};
  {
    ha_info_c master, replica;
    host(master, farm, "CORP\\engine");
    host(replica, member, "SP2\\local");
    replica.is_local_account = true;
    // The two accounts differ as well, but a local account gives this one finding and not the
    // mismatch in addition. Both hosts are in the same farm, so nothing else is reported.
    EXPECT_EQ(compare(master, replica).ids, std::vector<std::string>{"WM00527"});
  }
  {
    ha_info_c master, replica;
    host(master, farm, "CORP\\engine");
    host(replica, member, "CORP\\other");
    const compared_s c = compare(master, replica);
    ASSERT_EQ(c.ids, std::vector<std::string>{"WM04304"});
    EXPECT_NE(c.texts.front().find("CORP\\other"), std::string::npos) << c.texts.front();
    // Membership of the domain administrators silences the mismatch, with the account names still
    // different.
    replica.is_domain_admins_member = true;
    EXPECT_TRUE(compare(master, replica).ids.empty());
    host(replica, member, "corp\\ENGINE");
    // host() has left this flag set from the check before. Without the reset the empty list would
    // prove nothing about names being compared without regard to case.
    replica.is_domain_admins_member = false;
    EXPECT_TRUE(compare(master, replica).ids.empty());
  }
  {
    // Configured, but no farm record came with it.
    ha_info_c master, replica;
    host(master, {"SP1", "WFE", "14.0.6029.1000", false, nullptr});
    // Set on the record directly, after parsing. Without this flag the same pair of hosts is the
    // "master in no farm" case, which ends in ES00132 and gives no map; with it there is a map
    // whose source is marked "False".
    master.sps_record.configured = true;
    host(replica, {"SP2", "WFE", "14.0.6029.1000", false, nullptr});
    const compared_s c = compare(master, replica);
    EXPECT_TRUE(c.result);
    EXPECT_EQ(attr(c.tree, "migration_source_root", "configured"), "False");
    EXPECT_EQ(attr(c.tree, "migration_source_root", "server"), "SP1");
    EXPECT_EQ(c.tree.find("pw-9"), std::string::npos);
  }
  // No scenario, or a host not gathered.
  auto_configuration_sps_c sps;
  ha_info_c master, blank;
  host(master, farm);
  std::vector<message_c> messages;
  utl_stream_c out;
  bool needed = false, possible = true;
  // The master stands on both sides, so the missing scenario is the one thing wrong with this
  // call.
  EXPECT_FALSE(sps._compare_db_configs(nullptr, master, master, out, messages, needed, possible));
  EXPECT_FALSE(possible);
  // The first refusal set this to false, so it is raised again for the second to prove that it
  // writes the flag too.
  possible = true;
  EXPECT_FALSE(sps._compare_db_configs(conf.get(), master, blank, out, messages, needed, possible));
  EXPECT_FALSE(possible);
  // Both calls share one list: a comparison appends its findings and does not clear what is there,
  // so the order of the ids is the order of the calls.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_STREQ(messages[0].id(), "ER00600");
  EXPECT_STREQ(messages[1].id(), "ER00601");
}

}  // namespace
