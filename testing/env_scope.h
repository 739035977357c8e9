// Sets an environment variable for the life of the object, then puts back
// what was there: the next test of the process sees the environment unchanged.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>

class env_scope_c {
 public:
  env_scope_c(const char* name, const char* value) : _name(name) {
    if (const char* was = std::getenv(name)) _was = was;
    ::setenv(name, value, 1);
  }
  ~env_scope_c() {
    if (_was)
      ::setenv(_name.c_str(), _was->c_str(), 1);
    else
      ::unsetenv(_name.c_str());
  }
  env_scope_c(const env_scope_c&) = delete;
  env_scope_c& operator=(const env_scope_c&) = delete;

 private:
  std::string _name;
  std::optional<std::string> _was;
};
