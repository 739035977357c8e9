// The error holder of the session, the server object and the server
// implementations: how their initialisation ended, as one code.
#pragma once
#include <cstdint>

namespace virtualization {

// The result of an object's initialisation, one code (0 none, 1 the session
// could not be set up, 2 the log-in was refused).
class p2v_error_codes_c {
 public:
  virtual ~p2v_error_codes_c() = default;
  virtual int32_t get_error_code() const { return _code; }
  virtual void set_error_code(const int32_t& code) { _code = code; }

 private:
  int32_t _code = 0;
};

}  // namespace virtualization
