// The repository's providers of the host's description (cim_host.cpp).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cim/cim.h"

namespace cim {
// root\cimv2's provider of an operating-system or processor class; null for others.
std::shared_ptr<provider> host_provider(std::string_view class_name);
// root\wmi's provider of a firmware class (cim_firmware.cpp); null for others.
std::shared_ptr<provider> firmware_provider(std::string_view class_name);
// root\wmi's boot configuration classes BcdStore and BcdObject (cim_bcd.cpp); null for others.
std::shared_ptr<provider> bcd_provider(std::string_view class_name);
// The Reporting Services methods of a namespace below
// root\Microsoft\SqlServer\ReportServer (cim_reportserver.cpp); null for others.
std::shared_ptr<provider> reportserver_provider(std::string_view namespace_path, std::string_view class_name);
// The machines' state changes of root\virtualization and root\virtualization\v2
// (cim_virtualization.cpp); null for other classes and namespaces.
std::shared_ptr<provider> virtualization_provider(std::string_view namespace_path, std::string_view class_name);
// The classes of those two namespaces (CIM-XML); null for other namespaces.
const char* virtualization_schema(std::string_view namespace_path);
// The built-in instances of those namespaces appended to the file's (the
// second generation's primordial pools and their defaults).
void virtualization_defaults(std::string_view namespace_path, std::vector<std::shared_ptr<object>>* found);
// A query's text appended to a virtualization namespace's queries.log.
void virtualization_query(std::string_view namespace_path, std::string_view text);
// A provider's namespace directory below the host root (the path's namespace,
// lowered); "" for a name that is not one.
std::string provider_ns_dir(const std::string& namespace_path);
}  // namespace cim
