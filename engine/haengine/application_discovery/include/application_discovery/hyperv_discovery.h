// The discoverer of a Hyper-V scenario: the host's virtual machines as the
// inventory document lists them, locked below each machine in an HA scenario.
#pragma once
#include <cstdint>

#include "application_discovery/apps_discovery.h"

class hyperv_discovery_c : public apps_discovery_c {
 public:
  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;
};
