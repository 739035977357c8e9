// Scenario 12's configuration for the replica-task tests: a master (1) and one
// replica (2), each with the root directories given; the replica also with
// the host properties given (and the items beside them, such as its
// SpecificReplicaProps), the scenario with its own properties after its id.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"

class task_conf_c {
 public:
  explicit task_conf_c(const std::vector<std::string>& roots = {}, const std::string& replica_props = "",
                       const std::string& scenario_props = "", const std::string& replica_inner = "") {
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    std::string dirs;
    for (size_t i = 0; i < roots.size(); ++i)
      dirs += "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"" + roots[i] +
              "\" type=\"FullPath\"/><data label=\"ID\" val=\"" + std::to_string(i + 1) +
              "\" type=\"Number\"/></object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    std::string text = router_test::scenario(
        router_test::node(1, router_test::node(2, replica_inner, false, dirs, replica_props), false, dirs));
    const std::string id = "type=\"Number\"/>";
    text.insert(text.find(id) + id.size(), scenario_props);
    if (!tree->load_from_text(text.c_str())) ADD_FAILURE() << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
  }
  ~task_conf_c() {
    conf.reset();
    scope.reset();
  }
  scenario_conf_c* get() { return conf.get(); }

 private:
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};
