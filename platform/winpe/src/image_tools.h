// The image work of the kit's stand-ins (image_tools.cpp).
#pragma once
#include <string>
#include <vector>

namespace winpe {

// wimlib's command-line tool, or empty when it is not installed.
std::string wimlib_tool();
// The host path of a Windows path "C:\..." on the host's drives, or empty.
std::string windows_host_path(const std::string& windows_path);
// The image file wim (a host path) from a small Windows PE tree made in
// <dir>; 0 or an exit code.
int make_boot_wim(const std::string& dir, const std::string& wim, std::string* err);
// What a dism call does to the image and its mount folder; 0 or an exit code.
// With commit_loses_image a commit removes the image instead of saving it.
int dism_work(const std::vector<std::string>& args, std::string* err, bool commit_loses_image = false);

}  // namespace winpe
