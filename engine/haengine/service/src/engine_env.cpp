/*
 * Passes one environment to five scope members, and gives callers the installed environment.
 */
#include "service/engine_env.h"


engine_env_c& engine_env() { return installed_ct<engine_env_c>::get(); }

engine_env_scope_c::engine_env_scope_c(engine_env_c& env)
    : _engine(env), _conf(env), _transport(env), _platforms(env), _capture(env) {}

engine_env_scope_c::~engine_env_scope_c() = default;

