// A process-wide part that tests (or the program) install for a scope: the
// installed one while there is one, else the process's own, made on first use.
//   installed_scope_ct<env_s> scope(env);   // env serves until the scope ends
#pragma once
#include <atomic>

template <class T>
struct installed_ct {
  static std::atomic<T*>& slot() {
    static std::atomic<T*> installed{nullptr};
    return installed;
  }
  // Never null.
  static T& get() {
    static T process_own;
    T* p = slot().load();
    return p ? *p : process_own;
  }
};

// Installs obj for its lifetime and then puts back what was installed.
template <class T>
class installed_scope_ct {
 public:
  explicit installed_scope_ct(T& obj) : _previous(installed_ct<T>::slot().exchange(&obj)) {}
  ~installed_scope_ct() { installed_ct<T>::slot().store(_previous); }
  installed_scope_ct(const installed_scope_ct&) = delete;
  installed_scope_ct& operator=(const installed_scope_ct&) = delete;

 private:
  T* _previous;
};
