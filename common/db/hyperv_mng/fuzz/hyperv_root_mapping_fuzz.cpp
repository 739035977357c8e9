// The roots and paths of a Hyper-V scenario come from its configuration,
// which a peer sends: a path is mapped only when it lies below the source
// root at a component boundary, and the mapped path stays below the target
// root with no "..".
// Input: path, source root and target root, separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_mng_util.h"

namespace {

bool has_dot_dot(const std::string& s) {
  size_t start = 0;
  for (;;) {
    size_t end = s.find_first_of("\\/", start);
    if (s.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3)
      parts.emplace_back();
    else
      parts.back().push_back(char(data[i]));
  }
  parts.resize(3);
  std::string out;
  if (!hyperv_mng_util_c::map_to_root(parts[0], parts[1], parts[2], out)) return 0;
  std::string onto = parts[2];
  for (char& c : onto)
    if (c == '/') c = '\\';
  while (!onto.empty() && onto.back() == '\\') onto.pop_back();
  const std::string& in = parts[2];
  const bool rooted = !onto.empty();
  if (rooted && (out.compare(0, onto.size(), onto) != 0 || out.size() <= onto.size() + 1 || out[onto.size()] != '\\'))
    std::abort();
  if (has_dot_dot(rooted ? out.substr(onto.size() + 1) : out.substr(in.size()))) std::abort();
  if (parts[1].find_first_not_of("\\/") == std::string::npos) std::abort();  // no root maps nothing
  return 0;
}
