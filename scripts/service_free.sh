#!/usr/bin/env bash
# Fails when a source of the libraries that stand below the scenario objects
# but serve them (the HA core, the cluster, the network services and DNS, the
# application services and their database layer) includes a header of the
# service ("service/..."), listing each: they reach a scenario through its
# context and their own narrow delegates.
#   scripts/service_free.sh [TREE]     (TREE defaults to the checkout)
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
folders=(engine/haengine/ha_core engine/haengine/net_redirection common/common2/ms_cluster engine/haengine/network_services
         engine/haengine/application_services engine/haengine/application_db)
present=()
for f in "${folders[@]}"; do [ -d "$f" ] && present+=("$f"); done
[ ${#present[@]} -gt 0 ] || exit 0
if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]service/' \
             --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' "${present[@]}"); then
  printf '%s\n' "$found"
  echo "service_free: these libraries include headers of the service (see above)" >&2
  exit 1
fi
