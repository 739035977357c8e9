// One host's services on the service manager's stand-in, installed from a
// table as each application's installation leaves them, for the application
// service manager's tests; its registry, trees and custom-service list start
// empty for every test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "application_db/custom_services.h"
#include "application_services/db_service_mng.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

class db_service_world : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
    plat::reg_set_64bit_system(true);
    rep_db_mng_n::set_custom_service_list({});
    _os_ver = sys_info_n::os_ver();
  }
  void TearDown() override {
    rep_db_mng_n::set_custom_service_list({});
    sys_info_n::set_os_ver(_os_ver);
    host_root_fixture::TearDown();
  }


 public:
  static constexpr uint32_t auto_start = plat::scm::SERVICE_AUTO_START;
  static constexpr uint32_t demand = plat::scm::SERVICE_DEMAND_START;
  static constexpr uint32_t disabled = plat::scm::SERVICE_DISABLED;

  struct svc_s {
    const char* name;
    uint32_t start_type;
    bool running = false;
  };
  static void install(std::initializer_list<svc_s> services) {
    for (const svc_s& s : services) {
      plat::scm::service_config_s c{s.name, s.name, std::string("\"/opt/") + s.name + "\" -s"};
      c.start_type = s.start_type;
      ASSERT_TRUE(plat::scm::create_service(c)) << s.name;
      ASSERT_TRUE(plat::scm::set_start_script(s.name, {0, 0}));
      if (s.running) ASSERT_TRUE(plat::scm::start_service(s.name, {})) << s.name;
    }
  }
  static uint32_t start_type_of(const char* name) {
    plat::scm::service_config_s c;
    return plat::scm::query_service_config(name, &c) ? c.start_type : 0;
  }
  static uint32_t state_of(const char* name) {
    plat::scm::service_status_s s;
    return plat::scm::query_service_status(name, &s) ? s.current_state : 0;
  }
  // The controls the stand-in saw since the last look.
  std::vector<std::string> journal() {
    std::ifstream in(_root + "/services/journal");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::ofstream(_root + "/services/journal", std::ios::trunc);
    return lines;
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)));
  }
  static void reg_dword(const std::string& key, const std::string& name, uint32_t value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_DWORD, &value, sizeof(value)));
  }
  static bool load(db_conf_c& tree, const char* text) {
    utl_stream_c s;
    s << "<?xml version=\"1.0\"?>" << text;
    return tree.load_from_text(s);
  }

  static std::vector<std::string> names(ptr_string_list_c& l) {
    std::vector<std::string> out;
    for (const void* d = l.first(); d; d = l.next()) out.push_back(l.get_current_name());
    return out;
  }
  using entry_t = std::pair<std::string, uint64_t>;
  static std::vector<entry_t> entries(ptr_string_list_c& l) {
    std::vector<entry_t> out;
    for (const void* d = l.first(); d; d = l.next())
      out.emplace_back(l.get_current_name(), db_service_mng_c::value_of(d));
    return out;
  }
  static ptr_string_list_c* list_of(ptr_string_list_c& l, const std::vector<entry_t>& e) {
    for (const entry_t& x : e) l.append(x.first.c_str(), db_service_mng_c::as_data(x.second));
    return &l;
  }
  static std::string text_of(const char* id) { return message_c(id).text(); }

 protected:
  int32_t _os_ver = 0;
};
