#include "scenario_conf/conf_env.h"

scenario_conf_env_s& scenario_conf_env() { return installed_ct<scenario_conf_env_s>::get(); }
