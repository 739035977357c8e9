// Condition values of a Hyper-V query as scenario properties could give them
// (NUL-separated: two equality values, two like values): whatever they hold,
// the query text the repository parses has exactly those conditions, each
// equality value back as given and each like value matching itself only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "hyperv_mng/hyperv.h"
#include "system_wrappers/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> values(4);
  size_t at = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      at = (at + 1) % values.size();
      continue;
    }
    values[at] += char(data[i]);
  }
  // The values as the engine holds them: wide text, back to UTF-8 the way the query travels.
  std::vector<std::u16string> wide;
  for (auto& v : values) {
    wide.push_back(utf8_to_wstring(v));
    v = wstring_to_utf8(wide.back());
  }
  const hyperv_server none;
  hyperv::wmi::virtual_system_setting q(none);
  q.where_equal(u"SystemName", wide[0]);
  q.where_equal(u"VirtualSystemType", wide[1]);
  q.where_like(u"InstanceID", wide[2]);
  q.where_like(u"Parent", wide[3]);
  cim::wql_query parsed;
  if (cim::parse_wql(wstring_to_utf8(q.query_text()), &parsed) != cim::S_OK) std::abort();
  if (parsed.conditions.size() != 4 || parsed.class_name != "Msvm_VirtualSystemSettingData") std::abort();
  const char* names[] = {"SystemName", "VirtualSystemType", "InstanceID", "Parent"};
  for (size_t i = 0; i < 4; ++i) {
    const cim::wql_condition& c = parsed.conditions[i];
    if (c.name != names[i] || c.like != (i >= 2)) std::abort();
    if (!c.like && c.value != values[i]) std::abort();
    if (c.like && !cim::wql_like(values[i], c.value)) std::abort();
  }
  return 0;
}
