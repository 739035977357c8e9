// Service principal names as the Exchange names' move classifies them. The
// first line names the source and the target ("SRC|src.corp.example|TRG|
// trg.corp.example"), then the source account's names one a line up to an
// empty line, then the target's. Whatever the names, the plan ends, removes
// only names the source holds, never appends one the target holds or one
// twice, and leaves every name it removes on the target.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"

namespace {

bool ex2k_spn_fuzz_listed(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& s : list)
    if (strcasecmp(s.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string_view ex2k_spn_fuzz_line(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view head = ex2k_spn_fuzz_line(input);
  std::vector<std::string> ids;
  for (size_t at = 0; ids.size() < 4;) {
    const size_t bar = head.find('|', at);
    ids.emplace_back(head.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  ids.resize(4);
  ex2k_ad_info_c source, target;
  source.cn_name = ids[0], source.dns_host_name = ids[1];
  target.cn_name = ids[2], target.dns_host_name = ids[3];
  std::vector<std::string> names[2];
  int side = 0;
  for (int n = 0; n < 256 && !input.empty(); ++n) {
    const std::string_view line = ex2k_spn_fuzz_line(input);
    if (line.empty()) {
      if (++side > 1) break;
      continue;
    }
    names[side].emplace_back(line);
  }
  const switch_ex2k_users::spn_move_s move =
      switch_ex2k_users::_plan_spn_move(names[0], names[1], source, target);
  std::vector<std::string> added;
  for (const std::string& a : move.add) {
    if (ex2k_spn_fuzz_listed(names[1], a) || ex2k_spn_fuzz_listed(added, a)) std::abort();
    added.push_back(a);
  }
  for (const std::string& r : move.remove) {
    if (!ex2k_spn_fuzz_listed(names[0], r)) std::abort();
    if (!ex2k_spn_fuzz_listed(names[1], r) && !ex2k_spn_fuzz_listed(move.add, r)) std::abort();
  }
  return 0;
}
