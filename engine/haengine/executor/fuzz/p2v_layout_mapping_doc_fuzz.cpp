// A disk layout mapping document from the management side, as SetDiskLayout
// loads it: any text reads without harm, and the plan it leaves is either
// refused by the check before any write or fits the disks it names.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "executor/p2v_layout_xml.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "utl/xml_tree.h"

namespace {

class plan_probe_c : public p2v_bmr_restore_controller {
 public:
  plan_probe_c() : p2v_bmr_restore_controller("7", "7", "1", nullptr) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c doc;
  if (!doc.load_from_str(text.c_str()) || !doc.root()) return 0;
  plan_probe_c c;
  xml_item_c* node = nullptr;
  if (!p2v_layout_xml::read_layout_mapping(doc.root(), c, &node)) return 0;
  // Every local disk is taken as 1 GiB.
  for (const auto& [n, plan] : c._layout_mapping) c._local_sizes[n] = uint64_t(1) << 30;
  if (c.check_plan())
    for (const auto& [n, plan] : c._layout_mapping) {
      if (plan.partitions.size() > 128 &&
          std::find(c._locked_disks.begin(), c._locked_disks.end(), n) == c._locked_disks.end())
        std::abort();
      for (const bmr::layout_partition_s& p : plan.partitions)
        if (p.partition_type < 0 || p.partition_type > bmr::pt_free) {
          bool skipped = std::find(c._locked_disks.begin(), c._locked_disks.end(), n) != c._locked_disks.end();
          bool free_only = true;
          for (const bmr::layout_partition_s& q : plan.partitions)
            free_only = free_only && (q.partition_type == bmr::pt_free || q.partition_type == bmr::pt_reserved);
          if (!skipped && !free_only) std::abort();
        }
    }
  p2v_layout_xml::save_layout_setting_result(c);
  return 0;
}
