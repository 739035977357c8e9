// A "GetReportServerUrls" answer as the provider gives it: the two lists of
// any lengths, any "Length" (negative among them), any texts. The URL found
// is the one beside a "ReportServerWebService" entry within all three bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_db/rs_mng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t length = int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
  const size_t apps_count = data[4] % 16, urls_count = data[5] % 16;
  // The rest: texts separated by NUL bytes, taken in turn; a 0x01 byte names
  // the web service. WMI's texts are Unicode: other bytes become printable ASCII.
  std::vector<std::string> texts(1);
  for (size_t i = 6; i < size; ++i) {
    if (data[i] == 0) texts.emplace_back();
    else if (data[i] == 1) texts.back() += "ReportServerWebService";
    else texts.back() += char(0x20 + data[i] % 95);
  }
  std::vector<std::string> apps, urls;
  for (size_t i = 0; i < apps_count; ++i) apps.push_back(texts[i % texts.size()]);
  for (size_t i = 0; i < urls_count; ++i) urls.push_back(texts[(i + apps_count) % texts.size()]);
  auto* o = new cim::object();
  o->class_name = "__PARAMETERS";
  o->set("HRESULT", cim::value::integer(0));
  o->set("ApplicationName", cim::value::strings(apps));
  o->set("URLs", cim::value::strings(urls));
  o->set("Length", cim::value::integer(length));
  const win32::wmi::obj_handle answer(o);
  std::string url;
  const bool found = rs_mng_c::_web_service_url(answer, url);
  bool expected = false;
  std::string want;
  for (size_t i = 0; int64_t(i) < int64_t(length) && i < apps.size() && i < urls.size() && !expected; ++i)
    if (apps[i] == "ReportServerWebService") {
      expected = true;
      want = urls[i];
    }
  if (found != expected || (found && url != want)) std::abort();
  return 0;
}
