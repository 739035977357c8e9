// A bandwidth table read from a throttler object of the scenario tree, and
// the writer of that object's per-day form. Readers hold the scenario's lock
// while the object lives.
#pragma once

#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/conf.h"

class vkf_bandwidth_throttler_c : public bandwidth_throttler_c, public vkf_conf_c {
 public:
  // Reads the item (null: all limits 0). Either per-day titles of hour
  // entries or hour entries for all days; each entry holds from its hour
  // through hour 23 and later entries override earlier ones.
  explicit vkf_bandwidth_throttler_c(vkf_item_c* item);
  ~vkf_bandwidth_throttler_c() override;
  vkf_bandwidth_throttler_c(const vkf_bandwidth_throttler_c&) = delete;
  using bandwidth_throttler_c::operator=;
  vkf_bandwidth_throttler_c& operator=(const vkf_bandwidth_throttler_c& other);

  // Appends the per-day form of all 168 limits under the item, through the
  // tree that holds it; the caller has removed the old children. False only
  // for a missing item or tree.
  static bool write_bandwidth_table(const bandwidth_throttler_c& limits, vkf_item_c* item,
                                    mixed_vkf_xml_tree_c* tree);

 private:
  void _read_entries(vkf_item_c* holder, uint32_t first_day, uint32_t last_day);
};
