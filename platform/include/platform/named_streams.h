// Named data streams of files ("file:name"), which the host's file systems
// lack. They are kept beside the files, under the host root:
//   <host root>/streams/<hash of the file's host path>/<stream name>
// with the index ":index" in the same directory: the file's host path on the
// first line, then the stream names in the order they were made. Changes of
// one index serialise, between processes too, on an flock of
//   <host root>/streams/<hash of the file's host path>.lock
// The store is outside every drive directory, so listings never show it.
//
//   std::string data;
//   plat::named_stream_path("/srv/c/file.txt", "s1", true, &data);  // create
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct named_stream_s {
  std::string name;
  uint64_t size = 0;
};

// <host root>/streams
std::string named_stream_store();
// A name a stream may have: not empty, at most 255 bytes, no '/', '\', ':'
// or NUL, not "." or "..".
bool is_valid_stream_name(std::string_view name);
// The host file holding the data of a stream of host_file; with create the
// stream is made (empty) when missing. Names compare ignoring ASCII case.
// False with the last error set (ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND).
bool named_stream_path(const std::string& host_file, std::string_view stream, bool create, std::string* data_path);
// Whether any file of this host root may have a stream (the store exists): a
// walk asks once per directory instead of listing every file's streams.
bool named_streams_stored();
// The streams of host_file in the order they were made.
bool list_named_streams(const std::string& host_file, std::vector<named_stream_s>* out);
// The same for the file open on a host file descriptor.
bool list_named_streams_of_handle(int fd, std::vector<named_stream_s>* out);
bool remove_named_stream(const std::string& host_file, std::string_view stream);
// Removes every stream of host_file (true also when it had none).
bool remove_named_streams(const std::string& host_file);
// Moves every stream of from to to (a rename of the file); streams to had go.
bool move_named_streams(const std::string& from, const std::string& to);

}  // namespace plat
