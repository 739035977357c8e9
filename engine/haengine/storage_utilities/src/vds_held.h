// What the VDS disk and volume classes share: an interface released when its
// holder goes, and the service's ids in the wrapper library's GUID form.
#pragma once
#include <cstring>

#include "platform/com.h"
#include "system_wrappers/guid_text.h"

namespace vds_detail {

template <class T>
struct held_c {
  T* p = nullptr;
  held_c() = default;
  explicit held_c(T* q) : p(q) {}
  ~held_c() {
    if (p) p->Release();
  }
  held_c(const held_c&) = delete;
  held_c& operator=(const held_c&) = delete;
};

inline GUID to_guid(const plat::com::guid_s& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::memcpy(out.Data4, g.data4, 8);
  return out;
}

inline plat::com::guid_s to_com(const GUID& g) {
  plat::com::guid_s out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4, g.Data4, 8);
  return out;
}

}  // namespace vds_detail
