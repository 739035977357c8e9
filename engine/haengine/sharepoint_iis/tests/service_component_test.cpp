// The service-component framework: the composite's start after a fail-over,
// the named parameters and the create functions by mask bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharepoint_iis/service_component.h"
#include "utl/stream.h"

namespace {

// A composite whose stop and start answer as told, recording the calls.
class scripted_composite_c : public service_component_composite_c {
 public:
  // The flags fix the answers in advance, so start_after_failover(), which is not overridden here,
  // runs its own logic over known results.
  scripted_composite_c(bool stop_ok, bool start_ok) : _stop_ok(stop_ok), _start_ok(start_ok) {}
  bool start(utl_stream_c&) override {
    calls.push_back("start");
    return _start_ok;
  }
  bool stop(utl_stream_c&) override {
    calls.push_back("stop");
    return _stop_ok;
  }
  std::vector<std::string> calls;

 private:
  bool _stop_ok, _start_ok;
};

// In the first row start would succeed, yet the result is false and only "stop" is recorded: a
// failed stop ends the fail-over before start is tried. In the second the stop is good and the
// failed start decides the result.
TEST(ServiceComponent, StartAfterFailoverStopsThenStartsOnlyAfterAGoodStop) {
  const struct {
    bool stop_ok, start_ok, result;
    std::vector<std::string> calls;
  } cases[] = {
      {false, true, false, {"stop"}},
      {true, false, false, {"stop", "start"}},
      {true, true, true, {"stop", "start"}},
  };
  for (const auto& c : cases) {
    scripted_composite_c set(c.stop_ok, c.start_ok);
    utl_stream_c error;
    EXPECT_EQ(set.start_after_failover(error), c.result) << c.stop_ok << c.start_ok;
    EXPECT_EQ(set.calls, c.calls) << c.stop_ok << c.start_ok;
  }
  // With no members there is nothing to fail, so the start answers true, while alive() stays
  // false.
  service_component_composite_c bare;
  utl_stream_c error;
  EXPECT_TRUE(bare.start_after_failover(error));
  EXPECT_EQ(bare.name(), "service_component");
  EXPECT_FALSE(bare.critical());
  EXPECT_FALSE(bare.alive());
}

TEST(ServiceComponent, ParamsFindTheFirstOfANameAndTellCase) {
  // Three separate variables give three addresses, so comparing pointers shows which entry
  // answered; the values themselves are not read.
  int first = 1, second = 2, other = 3;
  component_params_c params;
  params.append("typename", &first);
  params.append("typename", &second);
  params.append("Typename", &other);
  EXPECT_EQ(params.find("typename"), &first);
  EXPECT_EQ(params.find("Typename"), &other);
  EXPECT_EQ(params.find("TYPENAME"), nullptr);
  EXPECT_EQ(params.find("hostname"), nullptr);
  EXPECT_EQ(params.find(nullptr), nullptr);
}

// The test calls neither function and compares only their addresses, so make_b may return null.
service_component_c* make_a(component_params_c*) { return new service_component_composite_c; }
service_component_c* make_b(component_params_c*) { return nullptr; }

TEST(ServiceComponent, CreatorsAreKeyedByTheBitsDecimalText) {
  EXPECT_EQ(varray::key_of(1024), "1024");
  EXPECT_EQ(varray::key_of(262144), "262144");
  // The largest 32-bit value must come out as unsigned text; a signed conversion would give "-1".
  EXPECT_EQ(varray::key_of(4294967295u), "4294967295");
  // "1024": 49+48+50+52 + 4 = 203, bucket 1 of 101.
  utl_hash_base_ct<ptr_string_list_c, const char*> probe(component_params_c::buckets, false, true);
  // 203 is 2 * 101 + 1, hence bucket 1.
  EXPECT_EQ(probe.bucket_of("1024"), 1u);

  varray creators;
  EXPECT_EQ(creators.get_creator(1024), nullptr);
  creators.add_creator(make_a, 1024);
  creators.add_creator(make_b, 2048);
  EXPECT_EQ(creators.get_creator(1024), &make_a);
  EXPECT_EQ(creators.get_creator(2048), &make_b);
  // "4201" lands in the same bucket as "1024" and is another key.
  EXPECT_EQ(creators.get_creator(4201), nullptr);
  // By the same sum "1" gives 49 + 1 = 50, a bucket that neither "1024" (1) nor "2048" (210, so 8)
  // uses.
  EXPECT_EQ(creators.get_creator(1), nullptr);
}

}  // namespace
