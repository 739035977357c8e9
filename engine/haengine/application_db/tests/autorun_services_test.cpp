// The instance walk of the autorun services over database trees, with a
// double of the application-service manager that records its calls.
#include "application_db/autorun_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_conf/db_conf.h"
#include "utl/string_list.h"

namespace {

// Replaces only the two steps that the walk calls for each instance; get_autorun_service_list, run
// by the test, is not overridden here. The order of entries in calls is the order of the walk.
class autorun_double_c : public db_service_steps_i {
 public:
  std::vector<std::string> calls;
  bool _fill_autorun_service_list(const char* instance, int32_t application, db_conf_c*, ptr_string_list_c& services,
                                  utl_stream_c&) override {
    calls.push_back("fill " + std::to_string(application) + " " + (instance ? instance : "(none)"));
    // The pointer value 1 is a mere marker and must not be dereferenced. One entry per fill lets
    // the test count the fills in the list.
    services.append(instance ? instance : "", reinterpret_cast<const void*>(1));
    return true;
  }
  void verify_service_list(const char* instance, int32_t application, db_conf_c*, ptr_string_list_c&) override {
    calls.push_back("check " + std::to_string(application) + " " + (instance ? instance : "(none)"));
  }
};

}  // namespace

TEST(autorun_services, selected_instances_in_tree_order) {
  // H\A has no checked attribute and still counts as selected. H\NESTED is found beneath it, H\OFF
  // is left out, and the database node is no instance.
  const char* const three =
      "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"r\">"
      "<data type=\"node\" name=\"n\"><data type=\"dbinstance\" name=\"H\\A\"><data type=\"dbinstance\" "
      "name=\"H\\NESTED\" checked=\"True\"/></data></data>"
      "<data type=\"dbinstance\" name=\"H\\OFF\" checked=\"False\"/>"
      "<data type=\"dbinstance\" name=\"H\\B\" checked=\"True\"/><data type=\"database\" name=\"d\"/></data>";
  // With no instance selected the walk runs once with a null instance, just as it does without a
  // tree.
  const char* const unselected =
      "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"r\"><data type=\"dbinstance\" name=\"H\\OFF\" "
      "checked=\"False\"/></data>";
  // Applications 0 and 11 yield no calls even with a full tree.
  const struct {
    const char* tree;
    int32_t application;
    std::vector<std::string> calls;
  } cases[] = {
      {three, 4, {"fill 4 H\\A", "check 4 H\\A", "fill 4 H\\NESTED", "check 4 H\\NESTED", "fill 4 H\\B", "check 4 H\\B"}},
      {unselected, 2, {"fill 2 (none)", "check 2 (none)"}},
      {nullptr, 10, {"fill 10 (none)", "check 10 (none)"}},
      {three, 0, {}},
      {three, 11, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.application) + (c.tree ? "" : " no tree"));
    db_conf_c tree;
    if (c.tree) {
      utl_stream_c text;
      text << c.tree;
      ASSERT_TRUE(tree.load_from_text(text));
    }
    autorun_double_c m;
    ptr_string_list_c services;
    m.get_autorun_service_list(c.application, c.tree ? &tree : nullptr, services);
    EXPECT_EQ(m.calls, c.calls);
    // Each instance gives a fill and a check but one service: six calls, three services.
    EXPECT_EQ(services.num(), c.calls.size() / 2);
  }
}
