#include "ms_cluster/ms_cluster.h"

#include "ms_cluster/ms_cluster_utl.h"

bool ms_cluster_c::is_cluster() { return ms_cluster_utl_c::is_cluster(); }
