// The scenarios' services configuration: the "Services" element read and
// written, the process-wide list set from a file while others copy it.
#include "application_db/custom_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "remove_tree.h"
#include "trace_capture_scope.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using rep_db_mng_n::custom_service_s;
using services_t = std::vector<custom_service_s>;

services_t copied() {
  ptr_string_list_c l;
  rep_db_mng_n::copy_custom_service_list(l);
  services_t out;
  for (const void* d = l.first(); d; d = l.next())
    out.push_back({l.get_current_name(), uint32_t(reinterpret_cast<uintptr_t>(d))});
  return out;
}

class custom_services : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/custom_services_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    rep_db_mng_n::set_custom_service_list({});
  }
  void TearDown() override {
    rep_db_mng_n::set_custom_service_list({});
    ha_test::remove_tree(_dir);
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string p = _dir + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string _dir;
};

}  // namespace

// What could not name a service, or a state that is no start type, is left
// out; the rest keeps its order.
TEST_F(custom_services, element_entries_kept_and_refused) {
  const std::string long_name(257, 'S');
  const std::string longest(256, 'S');
  const struct {
    std::string name;
    const char* state;
    bool kept;
  } rows[] = {
      {"MSSQLServer", "2", true},  {"W3SVC", "5", true},        {longest, "3", true},
      {"", "2", false},            {long_name, "2", false},     {"a/b", "2", false},
      {"..\\x", "2", false},       {"tab\there", "2", false},   {"del\x7f", "2", false},
      {"Spooler", "0", false},     {"Spooler", "1", false},     {"Spooler", "6", false},
      {"Spooler", "2x", false},    {"Spooler", "-2", false},    {"Spooler", nullptr, false},
      {"Disabled", "4", true},
  };
  xml_item_c services("Services");
  services_t expected;
  for (const auto& r : rows) {
    auto* c = new xml_item_c("Service");
    c->set_attribute("Name", r.name.c_str());
    if (r.state) c->set_attribute("State", r.state);
    xml_tree_attach(c, &services);
    if (r.kept) expected.push_back({r.name, uint32_t(std::stoul(r.state))});
  }
  xml_tree_attach(new xml_item_c("Other"), &services);
  services_t read;
  ASSERT_TRUE(rep_db_mng_n::custom_services_from_xml(&services, read));
  EXPECT_EQ(read, expected);

  xml_item_c wrong("Service");
  EXPECT_FALSE(rep_db_mng_n::custom_services_from_xml(&wrong, read));
  EXPECT_FALSE(rep_db_mng_n::custom_services_from_xml(nullptr, read));
  xml_item_c crowded("Services");
  for (size_t i = 0; i <= rep_db_mng_n::max_custom_services; ++i) {
    auto* c = new xml_item_c("Service");
    c->set_attribute("Name", "S");
    c->set_attribute("State", "2");
    xml_tree_attach(c, &crowded);
  }
  services_t none;
  EXPECT_FALSE(rep_db_mng_n::custom_services_from_xml(&crowded, none));
  EXPECT_TRUE(none.empty());

  // Written and read back equal.
  xml_item_c parent("List");
  ASSERT_NE(rep_db_mng_n::to_xml(&parent, expected), nullptr);
  services_t again;
  ASSERT_TRUE(rep_db_mng_n::custom_services_from_xml(parent.first_child_item(), again));
  EXPECT_EQ(again, expected);
}

TEST_F(custom_services, set_from_a_file_or_left_as_it_was) {
  const services_t first = {{"MSSQLServer", 3}, {"SQLServerAgent", 2}};
  ASSERT_TRUE(rep_db_mng_n::set_services_in_cfg(
      file("root.xml", "<?xml version=\"1.0\"?><Services><Service Name=\"MSSQLServer\" State=\"3\"/>"
                       "<Service Name=\"SQLServerAgent\" State=\"2\"/></Services>")
          .c_str()));
  EXPECT_EQ(copied(), first);
  const struct {
    const char* label;
    std::string path;
  } refused[] = {
      {"no file", _dir + "/absent.xml"},
      {"no XML", file("text.xml", "Services")},
      {"no Services element", file("other.xml", "<?xml version=\"1.0\"?><List><Service Name=\"A\" State=\"2\"/></List>")},
      {"too large", file("large.xml", "<?xml version=\"1.0\"?><Services>" +
                                          std::string(rep_db_mng_n::max_services_file, ' ') + "</Services>")},
  };
  for (const auto& r : refused) {
    trace_capture_c trace;
    EXPECT_FALSE(rep_db_mng_n::set_services_in_cfg(r.path.c_str())) << r.label;
    EXPECT_EQ(copied(), first) << r.label;
    // The engine's own scenario list before any services are set: no fault.
    if (std::string(r.label) == "no Services element") EXPECT_FALSE(trace.holds("error->")) << trace.text();
  }
  EXPECT_FALSE(rep_db_mng_n::set_services_in_cfg(nullptr));
  // The element below the list's root; an empty one empties the list.
  ASSERT_TRUE(rep_db_mng_n::set_services_in_cfg(
      file("nested.xml", "<?xml version=\"1.0\"?><List><Services/></List>").c_str()));
  EXPECT_TRUE(copied().empty());
}

// A copy taken while the list is set again is one whole list, never a mix.
TEST_F(custom_services, copies_while_set_from_files_are_whole_lists) {
  const services_t a = {{"A1", 2}, {"A2", 3}, {"A3", 4}};
  const services_t b = {{"B1", 5}, {"B2", 2}, {"B3", 3}, {"B4", 2}, {"B5", 3}};
  auto text = [](const services_t& s) {
    std::string t = "<?xml version=\"1.0\"?><Services>";
    for (const custom_service_s& e : s) t += "<Service Name=\"" + e.name + "\" State=\"" + std::to_string(e.start_type) + "\"/>";
    return t + "</Services>";
  };
  const std::string pa = file("a.xml", text(a)), pb = file("b.xml", text(b));
  ASSERT_TRUE(rep_db_mng_n::set_services_in_cfg(pa.c_str()));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, copies{0};
  std::thread reader([&] {
    while (!stop) {
      const services_t c = copied();
      if (c != a && c != b) ++mixed;
      ++copies;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rep_db_mng_n::set_services_in_cfg((i % 2 ? pa : pb).c_str()));
  while (copies < 50) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
}
