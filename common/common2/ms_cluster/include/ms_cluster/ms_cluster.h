// The host's failover cluster as the engine asks about it: in cluster mode
// connections are admitted only for cluster groups and scenario files live on
// the clustered disks. The program has none yet (service/engine_env.h): not a
// cluster. The resource wrappers beside it (ms_cluster_utl.h,
// ms_cluster_util_ex.h) work on the cluster API of platform/cluster.h.
#pragma once

class ms_cluster_c {
 public:
  virtual ~ms_cluster_c() = default;
  virtual bool is_cluster() = 0;
};
