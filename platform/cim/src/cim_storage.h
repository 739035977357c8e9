// The repository's own providers (cim_storage.cpp).
#pragma once
#include <memory>
#include <string_view>

#include "cim/cim.h"

namespace cim {
// root\cimv2's provider of a class the repository computes itself; null for others.
std::shared_ptr<provider> builtin_provider(std::string_view class_name);
// Win32_Service over platform/scm (cim_services.cpp).
std::shared_ptr<provider> service_provider();
// The adapter classes over platform/netcfg (cim_network.cpp); null for others.
std::shared_ptr<provider> network_provider(std::string_view class_name);
}  // namespace cim
