// dnscmd <server> <verb> <zone> ... (dnscmd/dnscmd.h).
#include <iostream>

#include "dnscmd/dnscmd.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  const int code = dnscmd::run(args, &out, &err);
  std::cout << out << std::flush;
  std::cerr << err << std::flush;
  return code;
}
