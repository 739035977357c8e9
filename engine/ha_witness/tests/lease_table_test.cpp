// The witness's leases: the master renews its own, a replica takes one over
// only once it has lapsed (never from a witness younger than a lease), a
// master that stops gives it back, and what a peer sends is held to bounds.
#include "ha_witness/lease_table.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/witness_lease.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/stream.h"

namespace {

using namespace witness_lease_n;
constexpr int64_t lease = 10000;

TEST(lease_table, AReplicaTakesTheLeaseOnlyOnceTheMasterStoppedRenewingIt) {
  struct step_s {
    int64_t at;
    const char* holder;
    uint32_t kind;
    bool granted;
    const char* whose;  // the lease's holder after the step
  } steps[] = {
      // A young witness: the master's claim is taken, a takeover is not.
      {0, "10.50.0.2", take_over, false, ""},
      {100, "10.50.0.1", renew, true, "10.50.0.1"},
      {3100, "10.50.0.1", renew, true, "10.50.0.1"},
      // The master renews: its replica cannot have it, however long it asks.
      {10000, "10.50.0.2", take_over, false, "10.50.0.1"},
      {13099, "10.50.0.2", take_over, false, "10.50.0.1"},
      // No renewal for a whole lease: the replica's now, and the old master's
      // renewal is refused, which tells it to stop.
      {13100, "10.50.0.2", take_over, true, "10.50.0.2"},
      {13200, "10.50.0.1", renew, false, "10.50.0.2"},
      {16000, "10.50.0.2", renew, true, "10.50.0.2"},
      // The new master stops by its own choice: the next one need not wait.
      {16500, "10.50.0.1", release, true, "10.50.0.2"},
      {17000, "10.50.0.2", release, true, ""},
      {17100, "10.50.0.1", renew, true, "10.50.0.1"},
  };
  lease_table_c table(0);
  for (const step_s& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.holder);
    const lease_table_c::verdict_s v = table.ask(12, s.holder, s.kind, lease, s.at);
    EXPECT_EQ(v.granted, s.granted);
    if (s.kind != release) EXPECT_EQ(v.holder, s.whose);
  }
  // Another pair is another lease.
  EXPECT_TRUE(table.ask(22, "10.50.0.2", renew, lease, 17200).granted);
}

TEST(lease_table, WhatAPeerSendsIsHeldToBounds) {
  lease_table_c table(0);
  const std::string long_holder(max_holder_size + 1, 'h');
  struct case_s {
    const char* name;
    std::string holder;
    uint32_t kind;
    int64_t lease_ms;
  } cases[] = {
      {"empty holder", "", renew, lease},
      {"holder too long", long_holder, renew, lease},
      {"lease too short", "a", renew, min_lease_ms - 1},
      {"lease too long", "a", renew, max_lease_ms + 1},
      {"unknown ask", "a", 7, lease},
  };
  for (const case_s& c : cases) EXPECT_FALSE(table.ask(1, c.holder, c.kind, c.lease_ms, 0).granted) << c.name;
  for (uint32_t pair = 0; pair < max_pairs; ++pair) ASSERT_TRUE(table.ask(pair, "a", renew, lease, 0).granted);
  EXPECT_FALSE(table.ask(max_pairs, "a", renew, lease, 0).granted);
  // A lapsed lease still counts until it is taken again.
  EXPECT_TRUE(table.ask(0, "b", renew, lease, lease).granted);
}

TEST(lease_table, TheCommandsAnswerCarriesTheVerdict) {
  z_command_c::init(nullptr);
  lease_table_c table(0);
  const auto ask = [&](const char* holder, uint32_t kind, unsigned long long ms, int64_t at, std::string* said) {
    z_command_c c(z_cmd::ha_witness_lease, 'P', 1);
    c.set_id(7);
    if (holder) c.data()->add_generic_value(holder_key, holder);
    c.data()->add_generic_value(ask_key, kind);
    c.data()->add_generic_value(lease_key, ms);
    return std::unique_ptr<z_command_c>(table.answer(12, c, at, said));
  };
  std::string said;
  auto a = ask("10.50.0.1", renew, lease, 0, &said);
  ASSERT_TRUE(a);
  bool result = false;
  utl_stream_c whose;
  EXPECT_TRUE(a->data()->get_generic_value(result_key, result) && result);
  EXPECT_TRUE(a->data()->get_generic_value(holder_key, whose));
  EXPECT_STREQ(whose.c_str(), "10.50.0.1");
  EXPECT_EQ(said, "pair 12: lease held by 10.50.0.1");
  said.clear();
  a = ask(nullptr, renew, lease, 10, &said);
  EXPECT_TRUE(a->data()->get_generic_value(result_key, result) && !result);
  a = ask("10.50.0.2", take_over, ~0ull, 20000, &said);
  EXPECT_TRUE(a->data()->get_generic_value(result_key, result) && !result);
  EXPECT_EQ(said, "");
  z_command_c other(z_cmd::ha_is_alive, 'P', 1);
  EXPECT_EQ(table.answer(12, other, 0), nullptr);
}

}  // namespace
