// What reaches the simulated endpoint is hostile too (a test's request, a
// fuzzer's): any byte stream is read as requests within the bounds, each one's
// signature checked and answered from the model, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ec2_sim/ec2_sim.h"
#include "fuzz_host_root.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("ec2_request_fuzz");
  static const std::string model =
      "<model><volume id=\"vol-1\" size=\"8\" zone=\"us-east-1a\"/><instance id=\"i-1\" state=\"running\"/>"
      "<instance id=\"i-2\" state=\"running\" host=\"../up\"/>"
      "<image id=\"ami-1\" owner=\"111122223333\" platform=\"windows\" size=\"40\"/>"
      "<metric name=\"CPUUtilization\" instance=\"i-1\" time=\"2015-08-30T12:00:00Z\" average=\"1\"/></model>\n";
  plat::make_dirs(root + "/ec2");
  std::remove((root + "/ec2/requests.log").c_str());
  // The endpoint's clock at the published example's time: its signature holds.
  if (!plat::write_file_atomic(root + "/ec2/model.xml", model, 0600) ||
      !plat::write_file_atomic(root + "/ec2/credentials.cfg",
                               "AKIDEXAMPLE wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n", 0600) ||
      !plat::write_file_atomic(root + "/ec2/clock.cfg", "1440938160\n", 0600) ||
      !plat::write_file_atomic(root + "/ec2/script.cfg", "DescribeInstances ticks i-1 stopping stopped\n", 0600))
    std::abort();
  ec2_sim::endpoint_c endpoint;
  std::string why;
  if (!endpoint.load(root, &why)) std::abort();
  std::string in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8; ++n) {
    ec2_sim::request_s r;
    size_t used = 0;
    if (ec2_sim::read_request(in, &r, &used) != 1) break;
    in.erase(0, used);
    (void)endpoint.handle(r);
  }
  return 0;
}
