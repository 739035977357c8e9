// Reports written with a fixed clock in UTC into a host root of their own.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <libxml/parser.h>

#include "host_root_fixture.h"
#include "reports/report_base.h"
#include "reports/xml_report.h"
#include "utl/message_store.h"
#include "wall_seconds.h"

class report_fixture : public host_root_fixture {
 protected:
  // 2026-03-07T09:05:00 UTC.
  static constexpr int64_t t0 = 1772874300;

  void SetUp() override {
    host_root_fixture::SetUp();
    const char* tz = std::getenv("TZ");
    _had_tz = tz != nullptr;
    if (tz) _tz = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    conf.scenario_id = 7;
    conf.scenario_name = "files & co";
    conf.hosts[1] = {"h1", 0, {"C:/data"}};
    conf.hosts[2] = {"h2", 1, {"C:/data", "C:/"}};
  }

  void TearDown() override {
    if (_had_tz) setenv("TZ", _tz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    host_root_fixture::TearDown();
  }

  static std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The report's text with its unique id and the program's directory made constant.
  static std::string normalised(std::string text) {
    text = std::regex_replace(text, std::regex("report_details id=\"\\d+_\\d{14}\""), "report_details id=\"ID\"");
    return std::regex_replace(text, std::regex("file://[^\"]*/xml/"), "file://PROGRAM/xml/");
  }

  // Parsed by libxml2 without network, DTD or entities: an error leaves no document.
  static bool well_formed(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "report.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
  }
  // The report's detail item elements, in order.
  static std::vector<std::string> items_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("<item "); at != std::string::npos; at = text.find("<item ", at + 1))
      out.push_back(text.substr(at, text.find("</item>", at) + 7 - at));
    return out;
  }

  struct item_s {
    uint32_t code;
    uint64_t root;
    const char* path;
    int64_t time;
    int64_t bytes;
    const char* second;
  };
  // n File modified items of 1000 bytes and more.
  std::vector<item_s> many_items(int n) {
    _names.clear();
    for (int i = 0; i < n; ++i) _names.push_back("dir/file_" + std::to_string(i));
    std::vector<item_s> items;
    for (int i = 0; i < n; ++i) items.push_back({3, 0, _names[size_t(i)].c_str(), 0, 1000 + i, nullptr});
    return items;
  }
  // A synchronisation report of host 2 with the given items and counters.
  std::string write_sync(const std::vector<item_s>& items, const sync_xml_report_c::counters_s& c,
                         int32_t kind = report_base_c::kind_synchronization) {
    report_base_c owner(&conf, 2, _root, t0, kind);
    owner.report_path = owner.next_report_path();
    sync_xml_report_c w(&owner, kind);
    EXPECT_TRUE(w.initialize(owner.report_path.c_str()));
    w.print_header();
    for (const item_s& i : items) w.print_detail(i.code, i.root, i.path, i.time, i.bytes, i.second);
    w.print_summary(c);
    w._close_report();
    return owner.report_path;
  }
  // A replication report of host 2 with one item per path and bytes_changed as given.
  std::string write_journal(int items, int64_t bytes_changed) {
    report_base_c owner(&conf, 2, _root, t0, report_base_c::kind_replication);
    owner.report_path = owner.next_report_path();
    journal_xml_report_c w(&owner);
    EXPECT_TRUE(w.initialize(owner.report_path.c_str()));
    w.print_header(t0);
    for (int i = 0; i < items; ++i) w.print_detail(3, 0, ("f" + std::to_string(i)).c_str(), t0, 100 + i, nullptr);
    report_dir_sum_s s;
    s.replicated_bytes = 5;
    s.changed_files = 1;
    s.last_change = t0;
    int64_t finish = 0;
    w.print_summary(&finish, bytes_changed, {s}, {s, s});
    EXPECT_EQ(finish, t0 + 60);
    EXPECT_TRUE(w.close());
    return owner.report_path;
  }

  report_conf_s conf;
  // The wall clock the reports read: a minute after t0 unless a test sets it.
  wall_seconds_c _wall{t0 + 60};
  std::vector<std::string> _names;
  bool _had_tz = false;
  std::string _tz;
};
