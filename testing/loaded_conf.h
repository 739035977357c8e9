// A scenario configuration from a scenario file's text, its host tree built and
// its header read as the loader reads it; null when the text does not parse.
#pragma once
#include <memory>
#include <string>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"

namespace ha_test {

inline std::unique_ptr<scenario_conf_c> loaded_conf(const std::string& text) {
  auto* tree = new mixed_vkf_xml_tree_c();
  if (!tree->load_from_text(text.c_str())) {
    delete tree;
    return nullptr;
  }
  auto conf = std::make_unique<scenario_conf_c>(tree);
  conf->_build_host_tree(nullptr);
  vkf_value_c mode, product, application;
  conf->get_scenario_data(scenario_row::config_mode, mode);
  conf->get_scenario_data(scenario_row::product, product);
  conf->get_scenario_data(scenario_row::application, application);
  conf->set_header(mode.as_config_mode(), product.as_product(), application.as_application(), false);
  return conf;
}

}  // namespace ha_test
