// Entry point of the replay program of a folder with fuzz targets and no unit tests.
#include "fuzz_replay.h"

int main(int argc, char** argv) { return ha_fuzz_replay(argc - 1, argv + 1); }
