// The VDS service interface: shut-down releases it. The program has none yet
// (engine_env.h).
#pragma once

class vds_service_c {
 public:
  virtual ~vds_service_c() = default;
  virtual void release() = 0;
};
