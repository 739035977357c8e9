// The program's HA module: start-up makes the engine HA module over the
// scenario repository (ha_core/ha_module.h) and hands the core to the
// property-change path; the exit ends it.
//
//   engine_ha_module_c ha;
//   env.ha_module = &ha;      // vq_main's start-up calls ha.init()
#pragma once
#include "ha_core/ha_module.h"

class engine_ha_module_c : public ha_module_i {
 public:
  engine_ha_module_c();
  ~engine_ha_module_c() override;
  bool init() override;
  void done() override;

 private:
  std::unique_ptr<ha_repository_i> _repository;
};
