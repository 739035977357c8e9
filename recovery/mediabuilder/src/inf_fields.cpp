#include "mediabuilder/inf_fields.h"

#include "devinject/sys_utils.h"
#include "platform/inf.h"
#include "platform/last_error.h"

namespace mediabuilder {

namespace {

constexpr size_t max_field = 512;
constexpr size_t max_list = 260;

// The INF through the one reader (platform/inf.h), closed on every way out.
struct open_inf_c {
  explicit open_inf_c(const std::u16string& inf) : h(plat::SetupOpenInfFileW(inf.c_str(), nullptr, plat::INF_STYLE_WIN4, nullptr)) {}
  ~open_inf_c() {
    if (h) plat::SetupCloseInfFile(h);
  }
  open_inf_c(const open_inf_c&) = delete;
  open_inf_c& operator=(const open_inf_c&) = delete;
  DWORD error() const {
    const DWORD e = plat::last_error();
    return e ? e : ERR_FILE_NOT_FOUND;
  }
  plat::HINF h;
};

void append_capped(std::u16string* list, std::u16string field) {
  if (field.size() > max_field) field.resize(max_field);
  *list += field + u", ";
  if (list->size() > max_list) list->resize(max_list);
}

void finish(std::u16string list, std::u16string* out) {
  if (list.size() >= 2) list.resize(list.size() - 2);
  *out = list;
}

}  // namespace

DWORD GetInfSectionFieldList(const std::u16string& inf, const std::u16string& section, std::u16string* out,
                             uint32_t field) {
  const open_inf_c f(inf);
  if (!f.h) return f.error();
  const long n = plat::SetupGetLineCountW(f.h, section.c_str());
  if (n <= 0) return 0;
  std::u16string list, v;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(f.h, section.c_str(), uint32_t(i), &c) || !plat::SetupGetStringFieldW(&c, field, &v))
      break;
    append_capped(&list, v);
  }
  finish(list, out);
  return 0;
}

DWORD GetInfKeyValueList(const std::u16string& inf, const std::u16string& section, const std::u16string& key,
                         std::u16string* out) {
  const open_inf_c f(inf);
  if (!f.h) return f.error();
  const long n = plat::SetupGetLineCountW(f.h, section.c_str());
  if (n <= 0) return 0;
  std::u16string list, k, v;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(f.h, section.c_str(), uint32_t(i), &c) || !plat::SetupGetStringFieldW(&c, 0, &k))
      return f.error();
    if (!devinject::iequals(k, key)) continue;
    for (uint32_t m = 1; plat::SetupGetStringFieldW(&c, m, &v); ++m) append_capped(&list, v);
  }
  finish(list, out);
  return 0;
}

}  // namespace mediabuilder
