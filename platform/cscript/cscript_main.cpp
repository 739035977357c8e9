// cscript [//nologo] [//hostroot:<dir>] <script> [arguments]: runs one of the
// engine's scripts (cscript/cscript.h).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cscript/cscript.h"
#include "platform/host_root.h"

// Sorts the arguments into host options, script path and script arguments, then picks the runner
// by the script's name or its text. Lines are collected and printed at the end, and the runner's
// code becomes the exit code.
int main(int argc, char** argv) {
  std::string path;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Once the path is known everything belongs to the script, even an argument that starts with
    // //.
    if (!path.empty()) {
      args.push_back(a);  // the script's own arguments
      continue;
    }
    if (a.rfind("//hostroot:", 0) == 0) {
      // 11 is the length of //hostroot: itself.
      plat::set_host_root(a.substr(11));  // the host the script acts for
      continue;
    }
    if (a.rfind("//", 0) == 0) continue;  // other host options
    path = a;
  }
  // The two IIS scripts are known by name alone and run before the file is opened, so it need not
  // exist.
  if (cscript::iisback_script_name(path)) {
    std::vector<std::string> out;
    const int code = cscript::run_iisback(args, &out);
    for (const auto& l : out) std::cout << l << "\n";
    std::cout.flush();
    return code;
  }
  if (cscript::iis_script_name(path)) {
    std::vector<std::string> out;
    const int code = cscript::run_iiscnfg(args, &out);
    for (const auto& l : out) std::cout << l << "\n";
    std::cout.flush();
    return code;
  }
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) {
    std::cout << "Script host: cannot open the script \"" << path << "\"" << std::endl;
    return 1;
  }
  // One byte more than the limit, so a file that is too long can be told from one that just fits.
  std::string text(cscript::max_script_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file ends the read early; gcount gives the bytes that really came.
  text.resize(static_cast<size_t>(in.gcount()));
  std::string why;
  if (cscript::dns_script_name(path)) {
    const cscript::dns_script_s dns = cscript::read_dns_script(path, text, &why);
    if (dns.kind == cscript::dns_kind_e::none) {
      std::cout << "Script host: " << path << ": " << why << std::endl;
      return 1;
    }
    std::vector<std::string> out;
    const int code = cscript::run_dns(dns, args, &out);
    for (const auto& l : out) std::cout << l << "\n";
    std::cout.flush();
    return code;
  }
  const cscript::script_s script = cscript::read_script(text, &why);
  if (script.kind == cscript::kind_e::none) {
    std::cout << "Script host: " << path << ": " << why << std::endl;
    return 1;
  }
  std::vector<std::string> out;
  const int code = cscript::run(script, &out);
  for (const auto& l : out) std::cout << l << "\n";
  std::cout.flush();
  return code;
}
