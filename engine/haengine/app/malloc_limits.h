// How the engine's programs set up malloc before their first thread starts.
#pragma once

namespace haengine_app {

// Called first thing in main: later calls would leave arenas already made.
void limit_malloc_arenas();

}  // namespace haengine_app
