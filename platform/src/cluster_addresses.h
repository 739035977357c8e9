// The kernel addresses of the cluster's "IP Address" resources, kept with the
// state: a resource online on a node whose host root names a network
// namespace holds its address there.
#pragma once
#include "platform/cluster.h"

namespace plat::clus {

// After a change of the state from before to after: each address no longer
// held where it was is removed from that node's namespace, each newly held
// one added to its owner's (and announced). A resource whose address could
// not be added is failed in after.
void follow_addresses(const cluster_s& before, cluster_s& after);

}  // namespace plat::clus
