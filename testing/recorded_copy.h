// One shadow copy of a volume through the host's VSS stand-in, recorded in the
// snapshot database as the scenario's, of the given type; its id ("" when
// none was made).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage_utilities/volume_snapshot_man.h"

namespace ha_test {

inline std::string recorded_copy(uint32_t scenario, uint32_t type, const char* volume = "C:\\",
                                 const char* reason = "Suspend") {
  volume_snapshot_man_c m(new vss_snapshot_c, scenario, "Scenario");
  string_list_c vols;
  vols.add_string(volume);
  ptr_string_list_c ids;
  testing::internal::CaptureStdout();  // the requestor prints the new set
  EXPECT_TRUE(m.create_snapshot(&vols, reason, type, &ids)) << m.implementation()->get_last_error();
  testing::internal::GetCapturedStdout();
  const std::string id = ids.num() ? static_cast<const char*>(ids.first()) : "";
  free_snapshot_list(&ids);
  return id;
}

}  // namespace ha_test
