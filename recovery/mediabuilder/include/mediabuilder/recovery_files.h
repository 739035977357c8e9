// What the image's recovery environment runs, as the builder's configuration
// file lists it: copy items "name;kind;depth;source;destination" of the
// file-list sections, the numbered source and destination folders with their
// variables, and the summary of a driver INF.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mediabuilder/utils.h"

namespace mediabuilder {

// One copy item: a file (kind 1) or a folder (with its sub-folders for
// depth 2) of a source folder into a destination folder, both by number.
struct copy_item_s {
  std::u16string name;
  int kind = 0, depth = 0, source = 0, destination = 0;
};
// Five fields separated by ';' or blanks (a run counts as one); numbers as
// decimal integers (digits after a sign; none is 0). False for fewer fields.
bool parse_copy_item(std::u16string_view value, copy_item_s* out);
// A name the configuration or an INF gives, as one path component: no
// separator, drive, "." or "..".
bool one_component(std::u16string_view name);

// The numbered folders of "SourceFolder" and "DstFolder": number i goes with
// folder i (a key without a value is left out of both).
struct folder_lists_s {
  std::vector<std::u16string> source_numbers, source_folders, destination_numbers, destination_folders;
};

// The variables of a folder value: %Q5QHome%, %PEMount%, %PTF%, %TDXCDHOME%.
struct folder_variables_s {
  std::u16string q5q_home;   // without a trailing backslash
  std::u16string pe_mount;   // without a trailing backslash
  int platform = 1;          // 1 X86, 2 AMD64
  std::u16string program;    // the builder's program file
};
std::u16string replace_folder_variables(std::u16string value, const folder_variables_s& v);

struct DriverInfSummary {
  std::u16string strClass;
  std::u16string strManufacturer;
  std::u16string strDriverVer;
  std::u16string strInfName;
  std::u16string strPlatform;
  std::u16string strInfPath;
  int64_t nInfSize = 0;
};

}  // namespace mediabuilder
