// A seam installed for a scope: the program's slot points at the given one
// until the scope ends, then at what it pointed at before.
//
//   class clock_scope_c : public plat::seam_scope_ct<clock_c> { ... };
#pragma once
#include <atomic>

namespace plat {

template <class T>
class seam_scope_ct {
 public:
  seam_scope_ct(std::atomic<T*>& slot, T& seam) : _slot(slot), _previous(slot.exchange(&seam)) {}
  ~seam_scope_ct() { _slot.store(_previous); }
  seam_scope_ct(const seam_scope_ct&) = delete;
  seam_scope_ct& operator=(const seam_scope_ct&) = delete;

 private:
  std::atomic<T*>& _slot;
  T* _previous;
};

}  // namespace plat
