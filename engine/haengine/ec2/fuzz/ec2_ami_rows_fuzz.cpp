// The recovery image rows of a cloud configuration as the launch reads them:
// the input is the configuration file. For every system, bitness and a few
// regions the launch document, when there is one, names the id of a row of
// that region, platform and architecture (case ignored), and it reads back
// as one "instance" with the attributes of the settings.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "ec2/cloud_account.h"
#include "ec2/ec2_repository.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

namespace {

class no_requests_c : public ec2_vm_provider_c {
 public:
  explicit no_requests_c(cloud_account_mng_c& m) : ec2_vm_provider_c(m) {}
  void init(const cloud_provider_setup_s&) override {}
};

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("ec2_ami_rows_fuzz");
  const std::string path = root + "/cloud.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  cloud_account_mng_c accounts;
  accounts._load_from_file(path);
  std::vector<recovery_ami_s> rows;
  accounts.copy_recovery_amis(&rows);
  static ec2_instance_attachment_mng_c book;
  for (const char16_t* region : {u"us-east-1", u"cn-north-1", u"eu-west-1"}) {
    virtual_platform_conn_s c;
    c.server = u"i-own";
    c.user = u"Acct";
    c.password = region;
    c.instance_type = u"m2.xlarge";
    c.private_address = u"0.0.0.0";
    ec2_repository_c repo(c, ec2_repository_env_s{accounts, book, std::make_unique<no_requests_c>(accounts)});
    for (uint32_t os = 0; os < 16; ++os)
      for (bool x86 : {false, true}) {
        virtualization::vm_create_params_s p;
        p.os_type = os;
        p.is_x86 = x86;
        std::string ami;
        if (!repo._get_recovery_instance_ami(p, &ami)) continue;
        bool found = false;
        for (const recovery_ami_s& r : rows)
          found = found || (r.ami_id == ami && same(r.region, repo.region) && same(r.arch, x86 ? "i386" : "x86_64"));
        if (!found || os < 2 || os > 13) std::abort();
        std::string document;
        if (!repo.get_instance_params(p, &document) || document.find("<instances") == std::string::npos ||
            document.find("private_ip") != std::string::npos)
          std::abort();
      }
  }
  return 0;
}
