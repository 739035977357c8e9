// The process's COM start-up. There is no COM here: the start-up has
// nothing to do and always succeeds; callers keep their check of it.
#pragma once

class com_env {
 public:
  com_env();
  ~com_env() = default;
  com_env(const com_env&) = delete;
  com_env& operator=(const com_env&) = delete;
  bool failed() const { return _failed; }

 private:
  bool _failed = false;
};

// True when the start-up succeeded; the first call performs it.
bool com_env_ready();
