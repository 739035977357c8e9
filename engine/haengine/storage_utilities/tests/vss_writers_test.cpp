#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf.h"
#include "storage_utilities/vss_requestor.h"
#include "vss_fixture.h"

namespace {

constexpr const char* class_a = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const char* class_b = "{BBBBBBBB-0000-0000-0000-000000000002}";
constexpr const char* class_c = "{CCCCCCCC-0000-0000-0000-000000000003}";

std::string writer(const char* name, const char* cls, char n, int state = 1) {
  return std::string("writer\tname=") + name + "\tclass=" + cls + "\tinstance={" + std::string(8, n) +
         "-1111-0000-0000-000000000000}\tstate=" + std::to_string(state) + "\tfailure=0x800423f4\n";
}
std::string component(const char* name, const char* path, bool selectable = true, const std::string& depends = "") {
  return std::string("component\tname=") + name + "\tpath=" + path + "\tselectable=" + (selectable ? "1" : "0") +
         (depends.empty() ? "" : "\tdepends=" + depends) + "\n";
}

class VssWriters : public vss_fixture {
 protected:
  void SetUp() override {
    vss_fixture::SetUp();
    writers(writer("Sql Writer", class_a, 'a') + writer("Registry Writer", class_b, 'b') +
            writer("Other Writer", class_c, 'c'));
  }
  std::vector<std::string> listed(bool listed_only, bool dir_snapshot, bool* result) {
    vss_requestor_c req;
    EXPECT_TRUE(req.init(with_writers));
    ptr_list_ct<vss_n::vsm_writer_info_c> out;
    *result = req.get_writer_list(&out, listed_only, dir_snapshot);
    std::vector<std::string> names;
    for (auto* w = out.first(); w; w = out.next(w)) names.push_back(w->name + " " + w->id);
    out.remove_all();
    return names;
  }
  // The components (logical path|name) a selection of these writers adds.
  std::set<std::string> selected(std::initializer_list<std::pair<const char*, std::vector<const char*>>> asked) {
    vss_requestor_c req;
    EXPECT_TRUE(req.init(with_writers));
    EXPECT_TRUE(req.GatherWriterMetadata());
    ptr_list_ct<vss_n::vsm_writer_info_c> list;
    for (const auto& [id, components] : asked) {
      auto* w = new vss_n::vsm_writer_info_c(id);
      for (const char* c : components) w->components.add_string(c);
      list.append(w);
    }
    req.SelectComponentsForBackup(&list);
    list.remove_all();
    std::set<std::string> out;
    for (const auto& r : req.selected_components())
      out.insert(plat::utf16_to_utf8(r.logical_path) + "|" + plat::utf16_to_utf8(r.component_name));
    return out;
  }
};

TEST_F(VssWriters, TheListFollowsTheIncludeAndExcludeKeys) {
  const std::string a = std::string("Sql Writer ") + class_a, b = std::string("Registry Writer ") + class_b,
                    c = std::string("Other Writer ") + class_c;
  struct row {
    const char* config;
    bool listed_only;
    bool dir_snapshot;
    bool result;
    std::vector<std::string> names;
  };
  const row rows[] = {
      {"EnableVSSWriters = False\n", false, false, false, {}},
      {"", false, false, true, {a, b, c}},
      {"", true, false, true, {}},
      {"ExcludedWriterList = \"other writer\"\n", false, false, true, {a, b}},
      {"IncludedWriterList = {bbbbbbbb-0000-0000-0000-000000000002}\n", false, false, true, {b}},
      {"IncludedWriterList = \"Sql Writer\" \"Other Writer\"\nExcludedWriterList = \"SQL WRITER\"\n", true,
       false, true, {c}},
      {"IncludedWriterList = \"Sql Writer\"\nIncludedWriterListForDirSnapshot = \"Registry Writer\"\n", true, true, true, {b}},
  };
  for (const auto& r : rows) {
    configure(r.config);
    bool result = !r.result;
    EXPECT_EQ(listed(r.listed_only, r.dir_snapshot, &result), r.names) << r.config;
    EXPECT_EQ(result, r.result) << r.config;
  }
}

TEST_F(VssWriters, ComponentsCoveredByASelectableParentAreNotAddedAgain) {
  writers(writer("Sql Writer", class_a, 'a') + component("B", "A") + component("C", "A\\B") +
          component("D", "A\\X") + component("E", "Top", false) + component("F", "Top\\E"));
  // C is covered by B (its parent A\B); D and F have no selectable parent of theirs.
  EXPECT_EQ(selected({{class_a, {}}}), (std::set<std::string>{"A|B", "Top|E", "A\\X|D", "Top\\E|F"}));
  EXPECT_EQ(selected({{class_a, {"b", "F"}}}), (std::set<std::string>{"A|B", "Top\\E|F"}));
  // A selectable component at the root covers every component below a backslash.
  writers(writer("Sql Writer", class_a, 'a') + component("Root", "") + component("C", "A\\B") + component("T", "T"));
  EXPECT_EQ(selected({{"{aaaaaaaa-0000-0000-0000-000000000001}", {}}}), (std::set<std::string>{"|Root", "T|T"}));
  EXPECT_TRUE(selected({{class_c, {}}}).empty());
}

TEST_F(VssWriters, DependenciesBringTheirWriterAndMutualOnesEnd) {
  const std::string on_b = std::string(class_b) + "|Logs|L1", on_a = std::string(class_a) + "|Data|D1";
  writers(writer("Sql Writer", class_a, 'a') + component("D1", "Data", true, on_b) + component("D2", "Data2") +
          writer("Registry Writer", class_b, 'b') + component("L1", "Logs", true, on_a) + component("L2", "Logs2") +
          writer("Other Writer", class_c, 'c') + component("O", "O"));
  // Only D1 of A is asked for; its dependency brings all of B, whose dependency
  // back to A ends the walk; D2 is still matched against A's request.
  EXPECT_EQ(selected({{class_a, {"D1"}}}), (std::set<std::string>{"Data|D1", "Logs|L1", "Logs2|L2"}));
}

TEST_F(VssWriters, OnlyASelectedWriterInAFailedStateFailsTheCheck) {
  writers(writer("Sql Writer", class_a, 'a', 8) + component("D1", "Data") + writer("Other Writer", class_c, 'c', 9) +
          component("O", "O"));
  struct row {
    const char* asked;
    bool ok;
  };
  for (const auto& r : {row{class_c, false}, row{class_b, true}}) {
    vss_requestor_c req;
    ASSERT_TRUE(req.init(with_writers));
    ASSERT_TRUE(req.GatherWriterMetadata());
    ptr_list_ct<vss_n::vsm_writer_info_c> list;
    list.append(new vss_n::vsm_writer_info_c(r.asked));
    req.SelectComponentsForBackup(&list);
    list.remove_all();
    EXPECT_EQ(req.CheckSelectedWriterStatus(), r.ok) << r.asked;
    if (!r.ok) {
      EXPECT_EQ(std::string(req.error_text().c_str()),
                "Selected writer 'Other Writer' is in failed state!\n   - Status: 9\n"
                "   - Writer Failure code: 0x800423f4\n   - Writer ID: {cccccccc-0000-0000-0000-000000000003}\n"
                "   - Instance ID: {cccccccc-1111-0000-0000-000000000000}\n");
    }
  }
}

}  // namespace
