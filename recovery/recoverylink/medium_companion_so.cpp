// A support library's shared form for the recovery medium: its archive is linked in whole
// (CMakeLists.txt); this file only gives the library a source of its own.
