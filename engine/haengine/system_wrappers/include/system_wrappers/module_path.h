// The path of the running program.
#pragma once
#include <string>

// Full path of the program; empty when unknown.
std::u16string get_module_file_name();
// That path cut before its last separator (none trailing); empty when unknown.
std::u16string get_module_folder();
