// Scenarios written against the engine's built-in index tables, for the
// tests of the typed accessors and the scenario's lists: small builders of
// data items and hosts, and a fixture that loads a text into a scenario.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "platform/deploy_secret.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "utl/stream.h"

namespace builtin_scenario {

inline std::string data(const std::string& label, const std::string& val, const std::string& type) {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// A "ReplNode" with its host name, IP and index, further host properties
// and nested content (replicas, lists).
inline std::string node(int index, const std::string& props, const std::string& inner = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         data("Host", "h" + n, "String") + data("IP", "10.0.0." + n, "IPAddr") + data("Index", n, "Number") +
         props + "</object>" + inner + "</object>";
}

inline std::string scenario(const std::string& props, const std::string& hosts) {
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" +
         data("ScenarioName", "Alpha", "String") + props + "<title label=\"ReplicationTree\">" + hosts +
         "</title></object>";
}

class fixture_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  void load(const std::string& text, uint64_t hosts) {
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(text.c_str())) << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    ASSERT_EQ(conf->_build_host_tree(nullptr), hosts);
  }
  std::string text() {
    utl_stream_c out;
    conf->save_to_stream(out);
    return std::string(out.c_str(), out.length());
  }
  // The saved text without its layout.
  std::string flat_text() {
    std::string out;
    for (char c : text())
      if (c != '\n' && c != '\t') out += c;
    return out;
  }
  // The protected form of a password under the key scenarios take.
  static std::string protect(const std::string& password) {
    unsigned char key[plat::protected_value_key_size] = {};
    EXPECT_TRUE(plat::protected_value_second_key(key));
    utl_stream_c plain(password.c_str(), password.size()), out;
    EXPECT_TRUE(plain.encrypt_to_base64(out, key));
    return std::string(out.c_str(), out.length());
  }
  static std::string str(const utl_stream_c& s) { return std::string(s.c_str(), s.length()); }

  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace builtin_scenario
