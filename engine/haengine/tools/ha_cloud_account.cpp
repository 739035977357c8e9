// ha_cloud_account: adds a cloud account to an engine's accounts file, as the
// management side's "add account" does: the keys are checked with EC2 first
// (the owner of the keys, from the account's endpoint), then kept in
// "cloud_config.xml" of the engine's configuration folder, 0600, every value
// under the deployment's protection (the host root's secrets/deployment.key).
// The secret access key is read from the standard input, never an argument.
//
//   ha_cloud_account <config folder> <account id> <region> <access key id> < secret
//
// Exit status: 0 added, 1 refused (the reason on stderr), 2 bad arguments.
#include <cstdio>
#include <iostream>
#include <string>

#include "ec2/cloud_account.h"
#include "platform/host_root.h"
#include "utl/message_store.h"

namespace {

constexpr size_t max_secret = 1024;

const char* const usage =
    "usage: ha_cloud_account <config folder> <account id> <region> <access key id> < secret-access-key\n"
    "Adds an EC2 cloud account to the engine's cloud_config.xml in <config folder> once EC2 knows its keys;\n"
    "the secret access key is the first line of the standard input. HA_HOST_ROOT names the host root\n"
    "whose secrets/deployment.key protects the values (and whose tls/ec2_ca.pem is trusted).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs(usage, stderr);
    return 2;
  }
  // The line is read no further than the longest key, so a huge input
  // costs no memory.
  std::string secret;
  char c;
  while (secret.size() <= max_secret && std::cin.get(c) && c != '\n') secret.push_back(c);
  if (secret.empty() || secret.size() > max_secret) {
    std::fputs("ha_cloud_account: no secret access key on the standard input\n", stderr);
    return 2;
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  // The refusals' texts.
  message_store_c::load(plat::host_path("mess.txt").c_str());
  cloud_account_mng_c& manager = cloud_account_mng_c::get_instance();
  if (!manager.load_cloud_config(argv[1])) {
    std::fprintf(stderr, "ha_cloud_account: %s/%s cannot be read or made\n", argv[1], cloud_account_mng_c::file_name);
    return 1;
  }
  cloud_account_s account;
  account.key = {"AmazonEC2", argv[2]};
  account.info.credentials = {{"access_key_id", argv[4]}, {"private_access_key", secret}};
  account.info.region_name = argv[3];
  std::string error;
  if (!manager.add_account(account, &error)) {
    std::fprintf(stderr, "ha_cloud_account: the account %s was not added: %s\n", argv[2],
                 error.empty() ? "its file could not be written" : error.c_str());
    return 1;
  }
  std::printf("The cloud account %s (%s) is in %s/%s\n", argv[2], argv[3], argv[1], cloud_account_mng_c::file_name);
  return 0;
}
