// The composite base: nothing to do, and a start after a fail-over is a stop
// followed, only when that succeeds, by a start.
#include "sharepoint_iis/service_component.h"

bool service_component_composite_c::start(utl_stream_c&) { return true; }
bool service_component_composite_c::stop(utl_stream_c&) { return true; }
bool service_component_composite_c::provision(utl_stream_c&) { return true; }
bool service_component_composite_c::unprovision(utl_stream_c&) { return true; }
std::string service_component_composite_c::compare(const void*) { return std::string(); }
bool service_component_composite_c::configure(const void*, const void*) { return true; }

bool service_component_composite_c::start_after_failover(utl_stream_c& error) {
  return stop(error) && start(error);
}
