// Where a master's root directory lands in the replica's working folder: the
// working folder, then "{GUID}" for a volume GUID path, else the root path
// with the colon after its drive letter removed ("C:\data" -> "<wd>C\data\").
// The root path and the volume GUID come from the master's package, so
// anything that could aim outside the working folder is refused: a drive
// form other than one letter and a colon, a GUID not in braced hex form,
// "..", "." or NUL parts.
//
//   std::string to = p2v::working_root_path("/srv/vm/7/", "C:\\data");  // "/srv/vm/7/C/data/"
#pragma once
#include <string>
#include <string_view>

namespace p2v {

// The braced GUID of a volume GUID path ("\\?\Volume{...}\"), empty when the
// path is not of that form.
std::string volume_guid_of(std::string_view path);
// Empty when refused; separators become '/', with a trailing one.
std::string working_root_path(std::string_view working_folder, std::string_view root_path);

}  // namespace p2v
