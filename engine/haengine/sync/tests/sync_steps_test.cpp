#include "sync/sync_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

// The line's items as the benchmark reads them: name -> (begin, end); start
// and end (one number each) with end = -1.
std::map<std::string, std::pair<int64_t, int64_t>> parse(const std::string& text) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = item.substr(eq + 1);
    const size_t dash = value.find('-');
    const int64_t b = std::strtoll(value.c_str(), nullptr, 10);
    const int64_t e = dash == std::string::npos ? -1 : std::strtoll(value.c_str() + dash + 1, nullptr, 10);
    out[item.substr(0, eq)] = {b, e};
  }
  return out;
}

}  // namespace

// A step keeps its first begin and its last end; an end without a begin counts
// as both; steps never seen are left out, and a restart forgets them all.
TEST(SyncSteps, EachStepSpansFromItsFirstBeginToItsLastEnd) {
  sync_steps_c steps;
  steps.restart();
  steps.begin(sync_steps_c::walk);
  steps.end(sync_steps_c::walk);
  steps.begin(sync_steps_c::walk);  // a second root: the first begin stays
  steps.end(sync_steps_c::walk);
  steps.end(sync_steps_c::peer_snapshot);  // a moment, no begin
  auto items = parse(steps.text());
  ASSERT_TRUE(items.count("start") && items.count("end") && items.count("walk") && items.count("peer_snapshot"));
  EXPECT_EQ(items.size(), 4u);
  EXPECT_LE(items["start"].first, items["walk"].first);
  EXPECT_LE(items["walk"].first, items["walk"].second);
  EXPECT_LE(items["walk"].second, items["peer_snapshot"].first);
  EXPECT_EQ(items["peer_snapshot"].first, items["peer_snapshot"].second);
  EXPECT_LE(items["peer_snapshot"].second, items["end"].first);

  steps.restart();
  items = parse(steps.text());
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(items.count("walk"));
  // Out of range: ignored.
  steps.begin(sync_steps_c::step_count);
  steps.end(sync_steps_c::step_count);
  EXPECT_EQ(parse(steps.text()).size(), 2u);
  EXPECT_STREQ(sync_steps_c::name(sync_steps_c::flush), "flush");
}
