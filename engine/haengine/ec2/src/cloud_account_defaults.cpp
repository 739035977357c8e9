// The default rows of the cloud configuration's tables.
#include <cstring>

#include "ec2/cloud_account.h"
#include "ec2/ec2_rest_common.h"

namespace {

// Per region, the images of the eight platform and architecture columns.
const struct {
  const char* region;
  const char* ami[8];
} default_images[] = {
    {"us-east-1", {"ami-9055aff8", "ami-404ab028", "ami-e6f60c8e", "ami-8a50aae2", "ami-d4dd65bd", "ami-a852a8c0", "ami-ba9e65d2", "ami-c69368ae"}},
    {"us-west-1", {"ami-a37b79e6", "ami-a57b79e0", "ami-bd7b79f8", "ami-b77b79f2", "ami-c6351583", "ami-a97b79ec", "ami-45787a00", "ami-bf7b79fa"}},
    {"us-west-2", {"ami-012b5031", "ami-1f2b502f", "ami-0d2b503d", "ami-072b5037", "ami-acd55e9c", "ami-052b5035", "ami-772b5047", "ami-712b5041"}},
    {"eu-west-1", {"ami-c11dcdb6", "ami-d91dcdae", "ami-bb1dcdcc", "ami-b51dcdc2", "ami-1d515269", "ami-cd1dcdba", "ami-a91dcdde", "ami-af1dcdd8"}},
    {"ap-northeast-1", {"ami-3b74283a", "ami-35742834", "ami-49742848", "ami-45742844", "ami-8ac17f8b", "ami-3f74283e", "ami-51742850", "ami-4b74284a"}},
    {"ap-southeast-1", {"ami-d0663e82", "ami-d2663e80", "ami-da663e88", "ami-d4663e86", "ami-b72466e5", "ami-d6663e84", "ami-de663e8c", "ami-d8663e8a"}},
    {"ap-southeast-2", {"ami-c33255f9", "ami-cd3255f7", "ami-af335495", "ami-933354a9", "ami-1163f42b", "ami-b533548f", "ami-a133549b", "ami-a3335499"}},
    {"sa-east-1", {"ami-fd6cc5e0", "ami-c36cc5de", "ami-f56cc5e8", "ami-f96cc5e4", "ami-4414cc59", "ami-ff6cc5e2", "ami-f16cc5ec", "ami-f76cc5ea"}},
};

const struct {
  const char* platform;
  const char* arch;
} columns[] = {{"windows 2003", "i386"},    {"windows 2003", "x86_64"},      {"windows 2008", "i386"},
               {"windows 2008", "x86_64"},  {"windows 2008 R2", "x86_64"},   {"windows 2008 R2 C", "x86_64"},
               {"windows 2012", "x86_64"},  {"windows 2012 R2", "x86_64"}};

const char* const default_types[] = {
    "t1.micro", "t2.micro", "t2.small", "t2.medium", "m3.medium", "m3.large", "m3.xlarge", "m3.2xlarge",
    "m1.small", "m1.medium", "m1.large", "m1.xlarge", "c4.large", "c4.xlarge", "c4.2xlarge", "c4.4xlarge",
    "c4.8xlarge", "c3.large", "c3.xlarge", "c3.2xlarge", "c3.4xlarge", "c3.8xlarge", "c1.medium", "c1.xlarge",
    "cc2.8xlarge", "cc1.4xlarge", "g2.2xlarge", "g2.8xlarge", "cg1.4xlarge", "r3.large", "r3.xlarge",
    "r3.2xlarge", "r3.4xlarge", "r3.8xlarge", "m2.xlarge", "m2.2xlarge", "m2.4xlarge", "cr1.8xlarge",
    "d2.xlarge", "d2.2xlarge", "d2.4xlarge", "d2.8xlarge", "i2.xlarge", "i2.2xlarge", "i2.4xlarge",
    "i2.8xlarge", "hi1.4xlarge", "hs1.8xlarge",
};

// The types that also run 32-bit systems.
const char* const both_archs[] = {"t1.micro", "t2.micro", "t2.small", "m1.small", "m1.medium", "c1.medium"};

}  // namespace

void cloud_account_mng_c::_set_default_recovery_amis(std::vector<recovery_ami_s>* out) {
  for (const auto& row : default_images)
    for (size_t i = 0; i < 8; ++i) out->push_back({row.ami[i], row.region, columns[i].platform, columns[i].arch});
}

void cloud_account_mng_c::_set_default_instance_types(std::vector<instance_type_s>* out) {
  for (const char* t : default_types) {
    bool both = false;
    for (const char* b : both_archs) both = both || strcmp(b, t) == 0;
    out->push_back({t, t, both ? "i386/x86_64" : "x86_64"});
  }
}

void cloud_account_mng_c::_set_default_api_versions(std::vector<api_version_s>* out) {
  out->push_back({ec2_service_ec2, "", ec2_default_api_version(ec2_service_ec2)});
  out->push_back({ec2_service_cloudwatch, "", ec2_default_api_version(ec2_service_cloudwatch)});
}
