// The record updater's tests: a host root whose DNS table names the suite's
// named, and nsupdate programs of the test's own (stubs) in a program folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_root_fixture.h"
#include "named_fixture.h"
#include "network_services/ns_chat.h"
#include "platform/host_root.h"

class ns_chat_fixture : public host_root_fixture {
 protected:
  void use_server(const named_server_c& dns) {
    plat::make_dirs(_root + "/dns");
    std::ofstream(_root + "/dns/resolver.cfg") << "nameserver " << dns.address() << ":" << dns.port() << "\n";
  }
  // A program folder holding "nsupdate/win_nsupdate.exe" with this shell text;
  // empty text: the folder without a program.
  std::string program_dir(const std::string& script) {
    const std::string dir = _root + "/program";
    plat::make_dirs(dir + "/nsupdate");
    if (!script.empty()) {
      const std::string p = dir + "/nsupdate/win_nsupdate.exe";
      std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
      ::chmod(p.c_str(), 0755);
    }
    return dir;
  }
  // The real program the build puts beside the test program.
  static std::string built_program_dir() { return plat::program_file_dir(); }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Files left in the program folder's "tmp".
  int tmp_files() const {
    const std::string cmd = "ls -A '" + _root + "/program/tmp' 2>/dev/null | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = -1;
    if (p && std::fscanf(p, "%d", &n) != 1) n = -1;
    if (p) ::pclose(p);
    return n;
  }
  void credentials(const std::string& lines, const named_server_c& dns) {
    plat::make_dirs(_root + "/dns/keys");
    std::ofstream(_root + "/dns/credentials") << lines;
    const std::string k = _root + "/dns/keys/" + dns.key_name();
    std::ofstream(k) << dns.secret() << "\n";
    ::chmod(k.c_str(), 0600);
  }
};
