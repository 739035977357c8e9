// The service-control wrapper the switch-over moves use (computer rename,
// NetBIOS aliases) over the host's service control manager (platform/scm).
// Waits for a state poll through plat::sleep_ms. A stop stops the running
// services that need the service first; lanmanserver's companions ("browser",
// "wuauserv") come back after its restart also when nothing records that they
// need it.
//
//   service_mng_c scm;
//   utl_stream_c err;
//   if (!scm.stop_lanmanserver(err, false)) report(err.c_str());
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utl/stream.h"

class service_mng_c {
 public:
  static constexpr uint32_t no_limit = 0x7FFFFFFF;
  static constexpr uint32_t poll_ms = 250;

  service_mng_c() = default;
  ~service_mng_c() = default;

  // The state of SERVICE_STATUS (1 stopped, 2 start pending, 4 running).
  bool get_service_state(const char* name, uint32_t* state, utl_stream_c& err);
  // Starts and waits until it runs (timeout_ms, no_limit for none).
  bool start_service(const char* name, utl_stream_c& err, uint32_t timeout_ms = no_limit, bool unused = false);
  // Stops the running services that need it (each before what it needs), then
  // it, waiting each time until it stopped; a stopped service is fine.
  bool stop_service(const char* name, utl_stream_c& err, bool flag = false, uint32_t timeout_ms = no_limit);
  // Stops every service of the list, then starts them again in order.
  bool restart_service_list(const std::vector<std::string>& names, utl_stream_c& err, uint32_t timeout_ms);
  // lanmanserver with "browser" and "wuauserv": those running are stopped,
  // pause_ms passes, and they start again (lanmanserver first).
  bool restart_service(utl_stream_c& err, uint32_t pause_ms, bool flag = false);
  // Stops "wuauserv", "browser" and "lanmanserver", each within
  // "StopServiceTimeout" seconds (1800).
  bool stop_lanmanserver(utl_stream_c& err, bool flag = false);

 private:
  bool _stop_one(const char* name, utl_stream_c& err, uint32_t timeout_ms);
  bool _wait_for(const char* name, uint32_t wanted, uint32_t timeout_ms, utl_stream_c& err);
};
