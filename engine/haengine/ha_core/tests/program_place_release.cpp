// A switch-over of a test writes its time file below the program's folder,
// found below the test's host root.
#include "program_place_release.h"
