// What reaches the fake endpoint is hostile too (a test's request, a
// fuzzer's): any HTTP request decodes within the context's bounds and gets an
// answer or a fault, never a crash. The session "fuzz" is known, so requests
// carrying its cookie reach every operation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "vsphere_sim/vsphere_sim.h"

// Feeds the input as one raw request to a freshly loaded endpoint and drops the answer. Each run
// first puts back the same small inventory on disk, then loads it, adds the session and serves the
// request from string streams in place of a socket. The status of serve is ignored because a fault
// is a valid outcome; only a crash or a failed set-up stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("vsphere_request_fuzz");
  static const std::string inventory =
      "<inventory><user name=\"root\" sha256=\"2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b\"/>"
      "<object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">"
      "<object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">"
      "<object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">"
      "<object type=\"VirtualMachine\" id=\"vm-10\" name=\"web01\">"
      "<prop name=\"config\" type=\"VirtualMachineConfigInfo\"><hardware><device xsi:type=\"VirtualLsiLogicController\">"
      "<key>1000</key><busNumber>0</busNumber><scsiCtlrUnitNumber>7</scsiCtlrUnitNumber></device></hardware><files>"
      "<vmPathName>[ds] "
      "web01/web01.vmx</vmPathName></files></prop><prop name=\"runtime\" type=\"VirtualMachineRuntimeInfo\">"
      "<powerState>poweredOn</powerState></prop></object></object>"
      "<object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\">"
      "<object type=\"ResourcePool\" id=\"resgroup-8\" name=\"Resources\"/>"
      "<object type=\"HostSystem\" id=\"host-1\" name=\"h\"><prop name=\"config\" type=\"HostConfigInfo\"><network>"
      "<vswitch><name>vSwitch0</name><portgroup>key-vim.host.PortGroup-VM Network</portgroup></vswitch><portgroup>"
      "<key>key-vim.host.PortGroup-VM Network</key><vswitch>key-vim.host.VirtualSwitch-vSwitch0</vswitch></portgroup>"
      "</network></prop><prop name=\"configManager\" type=\"HostConfigManager\"><networkSystem "
      "type=\"HostNetworkSystem\">networkSystem-host-1</networkSystem></prop></object></object>"
      "<object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\">"
      "<object type=\"Datastore\" id=\"datastore-1\" name=\"ds\"/></object>"
      "</object></object></inventory>\n";
  // The root is shared by all runs of the process, so what an earlier request saved is overwritten
  // here and its log removed. Otherwise a result would depend on the inputs before it, and the log
  // would keep growing.
  plat::make_dirs(root + "/vsphere");
  std::remove((root + "/vsphere/requests.log").c_str());
  if (!plat::write_file_atomic(root + "/vsphere/inventory.xml", inventory, 0600)) std::abort();
  vsphere_sim::endpoint_c ep;
  std::string why;
  // A set-up that fails aborts, since otherwise the fuzzer would go on without reaching the
  // endpoint.
  if (!ep.load(root, "esxi", &why)) std::abort();
  ep.sessions.insert("fuzz");
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  struct soap* soap = soap_new();
  // The limits have to be in place before serve reads the first byte.
  vim25::limit_context(soap);
  soap->is = &in;
  soap->os = &out;
  ep.serve(soap);
  // gSOAP's order of release: the C++ objects, then the other data of the context, then the
  // context itself.
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return 0;
}
