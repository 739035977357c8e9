// The controllers of a test find the program's folder below its host root.
#include "program_place_release.h"
