// The IIS state file of an IIS scenario: what it writes reads back, its
// equality, and the master's file read on a replica as outside input.
#include "application_discovery/iis_meta_stat.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/fault_fs.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace {

// "ROOTNODE" children: the configuration of one site in the export's form.
void add_site_config(iis_meta_stat_c& state, const char* site, const char* comment) {
  xml_item_c* meta = state.get_meta_node();
  // A fatal assertion leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_NE(meta, nullptr);
  meta->set_attribute("version", "1");
  auto* node = new xml_item_c("IIsWebServer");
  node->set_attribute("Location", site);
  node->set_attribute("ServerComment", comment);
  // No delete follows the new above: from here the node belongs to the tree of meta.
  xml_tree_attach(node, meta);
}

// Both lists have the same tag, so position alone tells them apart: sites first, pools second. The
// three parts are inserted as they are, which lets a test pass in any markup.
std::string document(const std::string& meta, const std::string& sites, const std::string& pools) {
  return "<?xml version=\"1.0\"?><IIS_Status><ROOTNODE from=\"localhost\" level=\"/LM\">" + meta +
         "</ROOTNODE><IIS_Object_List>" + sites + "</IIS_Object_List><IIS_Object_List>" + pools +
         "</IIS_Object_List></IIS_Status>";
}

// A null checked leaves the attribute out, while an empty string writes Checked="", so the two
// cases can be tested apart.
std::string info(const std::string& id, const char* checked) {
  return "<OBJECT_INFO ID=\"" + id + "\"" + (checked ? std::string(" Checked=\"") + checked + "\"" : "") + "/>";
}

using iis_meta_stat_test = host_root_fixture;

}  // namespace

TEST_F(iis_meta_stat_test, written_state_reads_back_equal) {
  iis_meta_stat_c state;
  // The ampersand and the angle brackets have to be escaped on writing and restored on reading, or
  // the state read back would differ.
  add_site_config(state, "/LM/W3SVC/1", "Shop & <more>");
  // One site checked and one not, so a flag that was lost or set for the whole list would show.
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
  // Equality looks at the configuration alone, so the texts are compared too, which covers both
  // lists.
  EXPECT_EQ(read.to_text(), state.to_text());

  // clone() returns a raw pointer that the caller owns.
  std::unique_ptr<iis_meta_stat_c> copy(read.clone());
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
  // The same attributes in another order are another dump.
  iis_meta_stat_c a, b;
  a.get_meta_node()->set_attribute("x", "1");
  a.get_meta_node()->set_attribute("y", "2");
  b.get_meta_node()->set_attribute("y", "2");
  b.get_meta_node()->set_attribute("x", "1");
  EXPECT_FALSE(a.equal_to(b));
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
    // The new comment is 20000 characters long, far more than the saved state, so even a partial
    // overwrite would show when the file is read back.
    iis_meta_stat_c next;
    add_site_config(next, "/LM/W3SVC/1", std::string(20000, 'x').c_str());
    {
      plat::fault_fs_c faults;
      // With a star on both sides the pattern also matches a file whose name merely contains
      // meta.xml, not just the target itself.
      faults.add({step, "*meta.xml*", ENOSPC, 1, 0});
      // Declared after faults, the scope is destroyed before it. Both end with this block, so the
      // reading below runs without the fault.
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
    // Must be fatal: at(0) below throws on an empty list. The same value goes into both lists, as
    // each has to apply the exact comparison.
    ASSERT_TRUE(state.load_from_text(document("", info("/LM/W3SVC/1", c.value), info("/LM/W3SVC/AppPools/A", c.value))))
        << (c.value ? c.value : "none");
    EXPECT_EQ(state.get_sites_status().at(0).checked, c.checked) << (c.value ? c.value : "none");
    EXPECT_EQ(state.get_app_pools_status().at(0).checked, c.checked) << (c.value ? c.value : "none");
  }
}

TEST_F(iis_meta_stat_test, malformed_files_leave_an_empty_state) {
  std::string many;
  // The <= makes max_records + 1 entries, one more than the bound allows.
  for (size_t i = 0; i <= iis_meta_stat_c::max_records; ++i) many += info("/LM/W3SVC/" + std::to_string(i), "True");
  const struct {
    const char* name;
    // A std::string and not a char pointer, because the last case carries a NUL byte in its middle
    // and a C string would end there.
    std::string text;
  } cases[] = {
      {"not XML", "<IIS_Status><ROOTNODE>"},
      {"another root", "<?xml version=\"1.0\"?><Other/>"},
      {"one list", "<?xml version=\"1.0\"?><IIS_Status><ROOTNODE/><IIS_Object_List/></IIS_Status>"},
      {"lists first", "<?xml version=\"1.0\"?><IIS_Status><IIS_Object_List/><IIS_Object_List/><ROOTNODE/></IIS_Status>"},
      {"an id beyond the bound", document("", info(std::string(iis_meta_stat_c::max_id_bytes + 1, 'a'), "True"), "")},
      {"too many records", document("", many, "")},
      {"a NUL inside", document("", info("/LM/W3SVC/1", "True"), "") + std::string(1, '\0') + "x"},
  };
  for (const auto& c : cases) {
    iis_meta_stat_c state;
    // A record is planted before the load, so the empty list below shows that a failed load clears
    // the old state and does not just leave it alone.
    state.get_sites_status() = {{"/LM/W3SVC/9", true}};
    EXPECT_FALSE(state.load_from_text(c.text)) << c.name;
    EXPECT_TRUE(state.get_sites_status().empty()) << c.name;
    EXPECT_NE(state.get_meta_node(), nullptr) << c.name;  // a fresh document
  }
  const std::string big = _root + "/big.xml";
  // The padding alone is max_file_bytes long and the markup around it pushes the file over the
  // bound. Spaces inside ROOTNODE keep the XML well formed, so the size is what is left to refuse.
  std::ofstream(big) << document(std::string(iis_meta_stat_c::max_file_bytes, ' '), "", "");
  EXPECT_FALSE(iis_meta_stat_c().load_from_file(big.c_str()));
}

// The file as the master leaves it: no declaration, the lists rebuilt from
// the arrays on every write, the second list always the pools.
TEST_F(iis_meta_stat_test, saved_file_has_no_declaration_and_rebuilt_lists) {
  iis_meta_stat_c state;
  add_site_config(state, "/LM/W3SVC/1", "Shop");
  state.get_sites_status() = {{"/LM/W3SVC/1", true}};
  // The second pool has an empty id; it has to come back as an entry of its own and not be
  // dropped.
  state.get_app_pools_status() = {{"/LM/W3SVC/AppPools/A", false}, {"", true}};
  const std::string path = _root + "/meta.xml", again = _root + "/again.xml";
  ASSERT_TRUE(state.save_to_file(path.c_str()));
  // Saves the same object a second time. If a save added to the lists in the document instead of
  // rebuilding them, this file would hold each entry twice and differ from the first.
  ASSERT_TRUE(state.save_to_file(again.c_str()));
  auto read_all = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string text = read_all(path);
  // rfind with position 0 can match only at the very start, so this is a test for the text's
  // beginning.
  EXPECT_EQ(text.rfind("<IIS_Status>", 0), 0u) << text;
  EXPECT_EQ(read_all(again), text);
  iis_meta_stat_c read;
  ASSERT_TRUE(read.load_from_file(path.c_str()));
  EXPECT_TRUE(read.equal_to(&state));
  ASSERT_EQ(read.get_sites_status().size(), 1u);
  ASSERT_EQ(read.get_app_pools_status().size(), 2u);
  EXPECT_EQ(read.get_app_pools_status()[0].id, "/LM/W3SVC/AppPools/A");
  EXPECT_EQ(read.get_app_pools_status()[1].id, "");
  EXPECT_TRUE(read.get_app_pools_status()[1].checked);

  utl_stream_c meta;
  // With true the stream receives only the ROOTNODE element; with false, further down, it receives
  // exactly the text of the saved file.
  ASSERT_TRUE(state.save_to_stream(meta, true));
  const std::string dump = meta.c_str();
  EXPECT_EQ(dump.rfind("<ROOTNODE", 0), 0u) << dump;
  EXPECT_EQ(dump.find("IIS_Object_List"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("<?xml"), std::string::npos) << dump;
  utl_stream_c whole;
  ASSERT_TRUE(state.save_to_stream(whole, false));
  EXPECT_EQ(std::string(whole.c_str()), text);

  EXPECT_FALSE(state.equal_to(nullptr));
  iis_meta_stat_c broken;
  xml_item_c *m, *sites, *pools;
  // The three nodes come all together or not at all. Once the pools list is removed, the call
  // fails and sets even the two nodes that still exist to null, so a caller cannot go on with half
  // a document.
  ASSERT_TRUE(broken.get_3_nodes(&m, &sites, &pools));
  xml_tree_remove(pools);
  EXPECT_FALSE(broken.get_3_nodes(&m, &sites, &pools));
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(sites, nullptr);
  EXPECT_EQ(pools, nullptr);
  utl_stream_c none;
  // Old text is put in first to show that a failed save still empties the stream.
  none << "old";
  EXPECT_FALSE(broken.save_to_stream(none, true));
  EXPECT_EQ(none.length(), 0u);
  EXPECT_FALSE(broken.equal_to(&state));
  // A broken document has no copy, so callers of clone() must check for null.
  EXPECT_EQ(broken.clone(), nullptr);
}

// Entries are taken by their place in a list, not by their tag. A child without an ID becomes an
// entry with an empty id and keeps its flag, so the list does not shrink.
TEST_F(iis_meta_stat_test, list_children_of_any_name_and_without_id_are_entries) {
  iis_meta_stat_c state;
  ASSERT_TRUE(state.load_from_text(document("", "<OTHER ID=\"/LM/W3SVC/7\" Checked=\"True\"/><OBJECT_INFO Checked=\"True\"/>",
                                            info("/LM/W3SVC/AppPools/A", "False"))));
  ASSERT_EQ(state.get_sites_status().size(), 2u);
  EXPECT_EQ(state.get_sites_status()[0].id, "/LM/W3SVC/7");
  EXPECT_TRUE(state.get_sites_status()[0].checked);
  EXPECT_EQ(state.get_sites_status()[1].id, "");
  EXPECT_TRUE(state.get_sites_status()[1].checked);
  ASSERT_EQ(state.get_app_pools_status().size(), 1u);
  EXPECT_EQ(state.get_app_pools_status()[0].id, "/LM/W3SVC/AppPools/A");
  // Written again, every entry is an "OBJECT_INFO".
  EXPECT_NE(state.to_text().find("<OBJECT_INFO ID=\"/LM/W3SVC/7\""), std::string::npos);
}

TEST_F(iis_meta_stat_test, clone_is_equal_and_independent) {
  iis_meta_stat_c state;
  add_site_config(state, "/LM/W3SVC/1", "Shop");
  state.get_sites_status() = {{"/LM/W3SVC/1", true}};
  std::unique_ptr<iis_meta_stat_c> copy(state.clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->equal_to(state));
  EXPECT_EQ(copy->to_text(), state.to_text());
  // Changes the copy in both of its parts, a list flag and the configuration. The flag alone would
  // leave the two equal, since lists do not count; the added site is what makes equal_to false.
  copy->get_sites_status()[0].checked = false;
  add_site_config(*copy, "/LM/W3SVC/2", "Other");
  EXPECT_TRUE(state.get_sites_status()[0].checked);
  EXPECT_FALSE(copy->equal_to(state));
  // The original still has a single site node, so the copy's tree shares no children with it.
  EXPECT_EQ(state.get_meta_node()->first_child_item()->next_sibling_item(), nullptr);
}

// The host's sites and pools from its metabase; a metabase that cannot be
// read leaves both lists empty and its reason in the trace.
TEST_F(iis_meta_stat_test, current_sites_and_pools_of_the_host) {
  iis::metabase_c mb;
  // Web and FTP sites both belong in the first list, in the order they are put here, and the
  // application pool in the second.
  for (const iis::node_s& n : std::vector<iis::node_s>{{"/LM/W3SVC/1", "IIsWebServer", {}},
                                                        {"/LM/MSFTPSVC/2", "IIsFtpServer", {}},
                                                        {"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}}})
    ASSERT_TRUE(mb.put(n));
  ASSERT_TRUE(mb.save());
  // Filled beforehand to show that the lists are replaced and not appended to.
  std::vector<std::string> sites{"stale"}, pools{"stale"};
  ASSERT_TRUE(rep_iis_meta_mng_c::get_cur_all_sites(sites, pools));
  EXPECT_EQ(sites, (std::vector<std::string>{"/LM/W3SVC/1", "/LM/MSFTPSVC/2"}));
  EXPECT_EQ(pools, (std::vector<std::string>{"/LM/W3SVC/AppPools/A"}));

  // Overwrites the metabase with XML that breaks off inside a tag. Both lists still hold the
  // results of the first call, so finding them empty shows that the failure cleared them.
  std::ofstream(_root + "/iis/metabase.xml", std::ios::trunc) << "<metabase><node";
  trace_capture_c trace;
  EXPECT_FALSE(rep_iis_meta_mng_c::get_cur_all_sites(sites, pools));
  EXPECT_TRUE(sites.empty());
  EXPECT_TRUE(pools.empty());
  std::string why;
  // The expected reason comes from loading the same broken file directly, so the test does not
  // depend on the parser's wording. It must not be empty, or the search of the trace would prove
  // nothing.
  EXPECT_FALSE(iis::metabase_c().load(&why));
  ASSERT_FALSE(why.empty());
  EXPECT_TRUE(trace.holds(why)) << trace.text();
}
