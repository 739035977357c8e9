// The host's failover cluster: in cluster mode connections are admitted only
// for cluster groups and scenario files live on the clustered disks. The
// program has none yet (engine_env.h): not a cluster.
#pragma once

class ms_cluster_c {
 public:
  virtual ~ms_cluster_c() = default;
  virtual bool is_cluster() = 0;
};
