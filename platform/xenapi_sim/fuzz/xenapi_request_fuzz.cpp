// What reaches the simulated host is hostile too (a test's request, a
// fuzzer's): any body decodes through xmlrpc-c within its size limit and gets
// an answer, never a crash. The session "OpaqueRef:fuzz" is known, so requests
// carrying it reach every method.
#include <xmlrpc-c/base.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_host_root.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "xenapi_sim/xenapi_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("xenapi_request_fuzz");
  static const std::string world =
      "<world><object class=\"SR\" ref=\"OpaqueRef:sr1\" uuid=\"c0000000-0000-4000-8000-000000000001\">"
      "<field name=\"name_label\">Local storage</field><field name=\"shared\" type=\"bool\">0</field>"
      "<field name=\"VDIs\" type=\"list\"><item>OpaqueRef:vdi1</item></field></object>"
      "<object class=\"VDI\" ref=\"OpaqueRef:vdi1\" uuid=\"d0000000-0000-4000-8000-000000000001\">"
      "<field name=\"SR\">OpaqueRef:sr1</field><field name=\"VBDs\" type=\"list\"></field>"
      "<field name=\"other_config\" type=\"map\"><entry key=\"k\">v</entry></field></object>"
      "<object class=\"VM\" ref=\"OpaqueRef:vm1\" uuid=\"e0000000-0000-4000-8000-000000000001\">"
      "<field name=\"power_state\">Running</field></object>"
      "<object class=\"network\" ref=\"OpaqueRef:net1\" uuid=\"a1000000-0000-4000-8000-000000000001\">"
      "<field name=\"VIFs\" type=\"list\"></field></object></world>\n";
  static const bool limited = [] {
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 1 << 20);
    return true;
  }();
  (void)limited;
  plat::make_dirs(root + "/xenapi");
  std::remove((root + "/xenapi/requests.log").c_str());
  std::error_code ec;
  std::filesystem::remove_all(root + "/xenapi/sr", ec);
  if (!plat::write_file_atomic(root + "/xenapi/world.xml", world, 0600)) std::abort();
  xenapi_sim::host_c host;
  std::string why;
  if (!host.load(root, &why)) std::abort();
  host.add_session("OpaqueRef:fuzz");
  // A disk's file is sparse: the size the input asks for takes no room.
  (void)host.handle(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
