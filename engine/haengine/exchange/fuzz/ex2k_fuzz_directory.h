// The private slapd the directory fuzz targets read from, started once per process
// as the server EXCH1's domain, stopped and its folder removed at the process's exit.
#pragma once
#include <cstdlib>

#include "directory/directory.h"
#include "platform/accounts.h"
#include "slapd_domain_member.h"
#include "slapd_fixture.h"

inline slapd_server_c* ex2k_fuzz_directory() {
  static slapd_server_c dir;
  static const bool started = [] {
    if (!dir.start("corp.example", "")) std::abort();
    if (!plat::ads::set_host_identity(dir.root_dn(), dir.password())) std::abort();
    if (!plat::set_domain_config(slapd_domain_member(dir, "EXCH1"))) std::abort();
    return true;
  }();
  (void)started;
  return &dir;
}
