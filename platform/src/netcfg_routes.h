// The IPv4 default routes the adapter table reads its gateways from.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat::netcfg {

struct default_route_s {
  unsigned oif = 0;
  std::string gateway;
  uint32_t metric = 0;
};

// The IPv4 default routes of the main table of this network namespace
// (an rtnetlink dump), in the kernel's order.
std::vector<default_route_s> default_routes();

}  // namespace plat::netcfg
