// Version resources of Windows program files (PE images): the stand-in for
// GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW. The image
// is read from the file the engine path maps to; every offset and size of its
// headers, resource tree and version block is checked against what holds it
// before it is used, so any file reads as a block or as none.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// The largest version block read (real ones are a few kilobytes).
inline constexpr uint32_t max_version_block = 1u << 20;

// The version resource (RT_VERSION, first name, first language) of a PE
// image held in memory; false when it has none or the image does not read.
bool find_version_resource(std::string_view image, std::string* block);

// The block's size; 0 with the last error set (ERROR_FILE_NOT_FOUND,
// ERROR_RESOURCE_TYPE_NOT_FOUND 1813 for a file without a version resource).
uint32_t get_file_version_info_size(const std::string& path);
// Copies the block into data (size bytes); ERROR_INSUFFICIENT_BUFFER when short.
bool get_file_version_info(const std::string& path, uint32_t size, void* data);

// VerQueryValueW: "\" (the fixed part), "\VarFileInfo\Translation",
// "\StringFileInfo\040904b0\ProductVersion" (names without case). *value
// points into the block; *length is in bytes for binary values and in
// characters for texts. False when the path is not in the block.
bool ver_query_value(const void* block, uint32_t block_size, std::u16string_view sub_block, const void** value,
                     uint32_t* length);

}  // namespace plat
