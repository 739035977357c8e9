// The record updater's tests: a host root whose DNS table names the suite's
// named, and nsupdate programs of the test's own (stubs) in a program folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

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
  // The input files left beside the program (of the test's program folder
  // unless told), in name order.
  std::vector<std::string> input_files(const std::string& program = {}) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator((program.empty() ? _root + "/program" : program) + "/nsupdate", ec))
      if (e.path().filename().string().rfind("win_nsupdate_inp.txt.", 0) == 0) found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  void credentials(const std::string& lines, const named_server_c& dns) {
    plat::make_dirs(_root + "/dns/keys");
    std::ofstream(_root + "/dns/credentials") << lines;
    const std::string k = _root + "/dns/keys/" + dns.key_name();
    std::ofstream(k) << dns.secret() << "\n";
    ::chmod(k.c_str(), 0600);
  }
};
