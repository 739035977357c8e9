// An interface held by copies: each holder takes a reference of its own and
// gives it back when it goes or is reset. It reads as the raw interface
// pointer, so the service calls take it as they are.
#pragma once
#include <utility>

namespace plat::com {

template <class T>
class ref_c {
 public:
  ref_c() = default;
  // p may be null: then nothing is held.
  explicit ref_c(T* p) : _p(p) {
    if (_p) _p->AddRef();
  }
  ref_c(const ref_c& o) : ref_c(o._p) {}
  // The new reference is taken before the old one goes, so assigning a
  // holder of the same interface never frees it.
  ref_c& operator=(const ref_c& o) {
    ref_c taken(o);
    std::swap(_p, taken._p);
    return *this;
  }
  ~ref_c() { reset(); }

  void reset() {
    if (_p) _p->Release();
    _p = nullptr;
  }
  T* get() const { return _p; }
  T* operator->() const { return _p; }
  operator T*() const { return _p; }

 private:
  T* _p = nullptr;
};

}  // namespace plat::com
