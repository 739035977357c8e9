// The parent and kid records of the synchronisation statistics, taken as a
// copy under their owner's section so that no two sections are held at once.
#pragma once
#include <memory>
#include <vector>

#include "mtk/sync.h"

namespace stats_xml_n {

template <class Papa, class Kid>
struct host_records_s {
  std::unique_ptr<Papa> papa;
  std::vector<Kid> kids;
};

template <class Papa, class Kid>
host_records_s<Papa, Kid> copy_host_records(mtk_crit_section_c& cs, const std::unique_ptr<Papa>& papa,
                                            const std::vector<Kid>& kids) {
  mtk_lock_c l(&cs);
  return {papa ? std::make_unique<Papa>(*papa) : nullptr, kids};
}

}  // namespace stats_xml_n
