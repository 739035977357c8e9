// A property action: what one changed property of a received configuration
// means for the running scenario on this host. It tells whether the property
// concerns this host, checks the new value before anything changes (verify),
// makes the running scenario follow it (update) and copies it into the
// scenario's configuration (apply_to_conf). The base action only copies.
//
//   std::unique_ptr<changed_sce_prop_action_c> a(changed_sce_prop_action_c::create(scenario, received, *entry));
//   sce_prop_failures_t failures;
//   if (a->is_relevant() && a->perform(failures, true) != 0) ...  // failures hold the message texts
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "scenario_conf/scenario_conf.h"

class replicator_c;

// The formatted message texts of the failures, in the order found.
using sce_prop_failures_t = std::vector<std::string>;

class changed_sce_prop_action_c {
 public:
  static constexpr int32_t done = 0;
  static constexpr int32_t failed = 2;

  // Neither the scenario nor the received configuration is owned; the record is copied.
  changed_sce_prop_action_c(replicator_c& scenario, scenario_conf_c& received,
                            const scenario_conf_c::update_result_s& property);
  virtual ~changed_sce_prop_action_c();
  changed_sce_prop_action_c(const changed_sce_prop_action_c&) = delete;
  changed_sce_prop_action_c& operator=(const changed_sce_prop_action_c&) = delete;

  // Scenario items: always; host items: those of this host.
  virtual bool is_relevant();
  // done, or failed with one text per failure appended.
  virtual int32_t verify(sce_prop_failures_t& failures);
  virtual int32_t update(sce_prop_failures_t& failures);
  // Copies the property from the received configuration into current.
  virtual bool apply_to_conf(scenario_conf_c& current);
  // The row a failure report points at (some checks point at a neighbour).
  virtual int32_t get_reported_index();
  virtual int32_t perform(sce_prop_failures_t& failures, bool verify_only);

  // The action for the record's table and row; owned by the caller.
  static changed_sce_prop_action_c* create(replicator_c& scenario, scenario_conf_c& received,
                                           const scenario_conf_c::update_result_s& property);

  const scenario_conf_c::update_result_s& property() const { return _property; }
  // The label of the record's row in its table ("" when unknown).
  const char* item_label() const;

 protected:
  uint64_t _this_host() const;
  // Appends the formatted text of the message.
  static void _fail_with(sce_prop_failures_t& failures, const char* id, const std::vector<std::string>& params);
  static bool _one_of(int32_t row, std::initializer_list<int32_t> rows);

  replicator_c* _scenario;
  scenario_conf_c* _received;
  scenario_conf_c::update_result_s _property;
  int32_t _reported_index;
};
