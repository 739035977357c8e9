// Symbolic links, junctions, volume mount points and raw reparse data as the
// replica must reproduce them. A link is a real symlink(2) to the target's
// host path; what Windows keeps beside it (junction or link, tag, owner GUID,
// the reparse data itself) is recorded through platform/reparse.h, so that
// get_reparse_point answers the data a Windows host would hold. A mount point
// stays a plain directory with its record.
//
//   file_manipulation_n::create_symbolic_link("C:/data/a.txt", "C:/data/l", true);
//   file_manipulation_n::create_junction_point("D:/logs", "C:/data/logs");
//   std::string volume;
//   file_manipulation_n::get_volume_name_from_mount_point("C:/mnt/v", &volume);
//
// Paths are engine paths ("C:/x") or host paths. Every function answers false
// with the last error set and never throws.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace file_manipulation_n {

// Deletes what is at link_path, then makes the link (a link to a file or to a
// directory; Linux does not tell them apart).
bool create_symbolic_link(const char* target, const char* link_path, bool file_link);
// Deletes what is at dir_path, then makes the junction; on a volume without
// reparse points a plain directory (true).
bool create_junction_point(const char* target, const char* dir_path);
// A junction or mount point (IO_REPARSE_TAG_MOUNT_POINT) or a symbolic link
// (IO_REPARSE_TAG_SYMLINK) from a target text set on the placeholder at path
// (an empty file or directory); other tags get the header alone. A
// "\??\Volume" mount point is answered true without touching anything.
bool set_reparse_point(const char* target_text, const char* path, uint32_t tag, void* transaction);
// Raw reparse data (at most 16384 bytes); the GUID is kept for tags without
// the high bit.
bool set_reparse_point(const char* path, uint32_t tag, const void* data, uint32_t length, const uint8_t* guid);
// Deletes the reparse point of that tag: a link becomes its placeholder (an
// empty directory for a junction, an empty file otherwise). Nothing at path,
// or a volume without reparse points: true.
bool set_reparse_point(const char* path, uint32_t tag, const uint8_t* guid, void* transaction);
// The reparse point at path: *tag in decides the layout (a tag of another
// maker also gives the GUID), *tag out is the tag read; data gets the
// tag-specific bytes.
bool get_reparse_point(const char* path, uint32_t* tag, uint8_t* guid, std::vector<uint8_t>* data,
                       uint32_t* length);
// "\\?\Volume{...}\" of the volume mounted at dir; false for a junction to a
// path and for anything that is not a mount point.
bool get_volume_name_from_mount_point(const char* dir, std::string* volume_name);
bool set_mount_point(const char* volume_name, const char* dir, bool skip_volume_check);
// Nothing at dir: true.
bool del_mount_point(const char* dir);

// The tag-specific data of a mount point or junction and of a symbolic link
// (little-endian, UTF-16 names) as Windows lays them out.
std::vector<uint8_t> mount_point_reparse_data(const std::string& substitute);
std::vector<uint8_t> symlink_reparse_data(const std::string& substitute, const std::string& print, bool relative);
// The substitute name of either layout; false when the data is too short.
bool reparse_substitute_name(uint32_t tag, const std::vector<uint8_t>& data, std::string* name);

// Where a link to the target text points on this host: a full engine path
// (also after "\??\") is mapped, a relative one keeps its text with '/'.
std::string link_host_target(std::string target_text);

// The record of a link just made at host_path (beneath its root by the
// caller): junction or symbolic link, its tag and the reparse data of the
// engine target text.
bool record_link(const std::string& host_path, const std::string& target_text, bool junction);

}  // namespace file_manipulation_n
