// What the VDS disk and volume classes share: an interface released when its
// holder goes, and the service's ids in the wrapper library's GUID form.
#pragma once
#include <bit>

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

inline GUID to_guid(const plat::com::guid_s& g) { return std::bit_cast<GUID>(g); }
inline plat::com::guid_s to_com(const GUID& g) { return std::bit_cast<plat::com::guid_s>(g); }

}  // namespace vds_detail
