// The IIS state file of an IIS scenario: what it writes reads back, its
// equality, and the master's file read on a replica as outside input.
#include "application_discovery/iis_meta_stat.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "utl/xml_item.h"

namespace {

// "ROOTNODE" children: the configuration of one site in the export's form.
void add_site_config(iis_meta_stat_c& state, const char* site, const char* comment) {
  xml_item_c* meta = state.get_meta_node();
  ASSERT_NE(meta, nullptr);
  meta->set_attribute("version", "1");
  auto* node = new xml_item_c("IIsWebServer");
  node->set_attribute("Location", site);
  node->set_attribute("ServerComment", comment);
  xml_tree_attach(node, meta);
}

std::string document(const std::string& meta, const std::string& sites, const std::string& pools) {
  return "<?xml version=\"1.0\"?><IIS_Status><ROOTNODE from=\"localhost\" level=\"/LM\">" + meta +
         "</ROOTNODE><IIS_Object_List>" + sites + "</IIS_Object_List><IIS_Object_List>" + pools +
         "</IIS_Object_List></IIS_Status>";
}

std::string info(const std::string& id, const char* checked) {
  return "<OBJECT_INFO ID=\"" + id + "\"" + (checked ? std::string(" Checked=\"") + checked + "\"" : "") + "/>";
}

using iis_meta_stat_test = host_root_fixture;

}  // namespace

TEST_F(iis_meta_stat_test, written_state_reads_back_equal) {
  iis_meta_stat_c state;
  add_site_config(state, "/LM/W3SVC/1", "Shop & <more>");
  state.get_sites_status() = {{"/LM/W3SVC/1", true}, {"/LM/W3SVC/2", false}};
  state.get_app_pools_status() = {{"/LM/W3SVC/AppPools/A", true}};
  const std::string path = _root + "/meta.xml";
  ASSERT_TRUE(state.save_to_file(path.c_str()));

  iis_meta_stat_c read;
  ASSERT_TRUE(read.load_from_file(path.c_str()));
  EXPECT_TRUE(read.equal_to(state));
  ASSERT_EQ(read.get_sites_status().size(), 2u);
  EXPECT_EQ(read.get_sites_status()[0].id, "/LM/W3SVC/1");
  EXPECT_TRUE(read.get_sites_status()[0].checked);
  EXPECT_FALSE(read.get_sites_status()[1].checked);
  ASSERT_EQ(read.get_app_pools_status().size(), 1u);
  EXPECT_TRUE(read.get_app_pools_status()[0].checked);
  EXPECT_EQ(read.to_text(), state.to_text());

  std::unique_ptr<iis_meta_stat_c> copy(read.save_to_stream());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->equal_to(state));
  EXPECT_EQ(copy->get_sites_status().size(), 2u);

  // Only "ROOTNODE" counts: other lists are equal, another configuration is not.
  iis_meta_stat_c other_lists;
  add_site_config(other_lists, "/LM/W3SVC/1", "Shop & <more>");
  other_lists.get_app_pools_status() = {{"/LM/W3SVC/AppPools/B", true}};
  EXPECT_TRUE(other_lists.equal_to(state));
  iis_meta_stat_c changed;
  add_site_config(changed, "/LM/W3SVC/1", "Shop");
  EXPECT_FALSE(changed.equal_to(state));
  EXPECT_FALSE(iis_meta_stat_c().load_from_file((_root + "/missing.xml").c_str()));
}

// A save the disk refuses, at the write or at the sync, fails and leaves the
// last whole state in place: a cut file would read as a change next pass.
TEST_F(iis_meta_stat_test, failed_save_keeps_the_previous_state) {
  const std::string path = _root + "/meta.xml";
  iis_meta_stat_c first;
  add_site_config(first, "/LM/W3SVC/1", "Shop");
  ASSERT_TRUE(first.save_to_file(path.c_str()));
  for (plat::fs_step_e step : {plat::fs_step_e::write, plat::fs_step_e::sync}) {
    SCOPED_TRACE(plat::fs_step_name(step));
    iis_meta_stat_c next;
    add_site_config(next, "/LM/W3SVC/1", std::string(20000, 'x').c_str());
    {
      plat::fault_fs_c faults;
      faults.add({step, "*meta.xml*", ENOSPC, 1, 0});
      plat::fs_scope_c installed(faults);
      EXPECT_FALSE(next.save_to_file(path.c_str()));
    }
    iis_meta_stat_c read;
    ASSERT_TRUE(read.load_from_file(path.c_str()));
    EXPECT_TRUE(read.equal_to(first));
  }
}

TEST_F(iis_meta_stat_test, checked_only_when_exactly_true) {
  const struct {
    const char* value;  // null: no attribute
    bool checked;
  } cases[] = {{"True", true}, {"true", false}, {"TRUE", false}, {"1", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    iis_meta_stat_c state;
    ASSERT_TRUE(state.load_from_text(document("", info("/LM/W3SVC/1", c.value), info("/LM/W3SVC/AppPools/A", c.value))))
        << (c.value ? c.value : "none");
    EXPECT_EQ(state.get_sites_status().at(0).checked, c.checked) << (c.value ? c.value : "none");
    EXPECT_EQ(state.get_app_pools_status().at(0).checked, c.checked) << (c.value ? c.value : "none");
  }
}

TEST_F(iis_meta_stat_test, malformed_files_leave_an_empty_state) {
  std::string many;
  for (size_t i = 0; i <= iis_meta_stat_c::max_records; ++i) many += info("/LM/W3SVC/" + std::to_string(i), "True");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not XML", "<IIS_Status><ROOTNODE>"},
      {"another root", "<?xml version=\"1.0\"?><Other/>"},
      {"one list", "<?xml version=\"1.0\"?><IIS_Status><ROOTNODE/><IIS_Object_List/></IIS_Status>"},
      {"lists first", "<?xml version=\"1.0\"?><IIS_Status><IIS_Object_List/><IIS_Object_List/><ROOTNODE/></IIS_Status>"},
      {"an object without an id", document("", "<OBJECT_INFO Checked=\"True\"/>", "")},
      {"an id beyond the bound", document("", info(std::string(iis_meta_stat_c::max_id_bytes + 1, 'a'), "True"), "")},
      {"too many records", document("", many, "")},
      {"a NUL inside", document("", info("/LM/W3SVC/1", "True"), "") + std::string(1, '\0') + "x"},
  };
  for (const auto& c : cases) {
    iis_meta_stat_c state;
    state.get_sites_status() = {{"/LM/W3SVC/9", true}};
    EXPECT_FALSE(state.load_from_text(c.text)) << c.name;
    EXPECT_TRUE(state.get_sites_status().empty()) << c.name;
    EXPECT_NE(state.get_meta_node(), nullptr) << c.name;  // a fresh document
  }
  const std::string big = _root + "/big.xml";
  std::ofstream(big) << document(std::string(iis_meta_stat_c::max_file_bytes, ' '), "", "");
  EXPECT_FALSE(iis_meta_stat_c().load_from_file(big.c_str()));
}
