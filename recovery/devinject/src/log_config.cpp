// The host's log configuration, kept for the whole library under one lock:
// a log output never calls a configuration that is being released.
#include <mutex>

#include "devinject/dr_log.h"

namespace devinject {
namespace {

struct config_slot_s {
  std::mutex lock;
  IDRLogConfig* config = nullptr;
  ~config_slot_s() {
    std::lock_guard<std::mutex> g(lock);
    if (config) config->Release();
    config = nullptr;
  }
};

config_slot_s& slot() {
  static config_slot_s s;
  return s;
}

}  // namespace

int configured_log_level() {
  config_slot_s& s = slot();
  std::lock_guard<std::mutex> g(s.lock);
  return s.config ? s.config->GetLogLevel() : -1;
}

bool log_config_installed() {
  config_slot_s& s = slot();
  std::lock_guard<std::mutex> g(s.lock);
  return s.config != nullptr;
}

}  // namespace devinject

extern "C" void SetLogConfiger(devinject::IDRLogConfig* config) {
  auto& s = devinject::slot();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.config) s.config->Release();
  s.config = config;
}
