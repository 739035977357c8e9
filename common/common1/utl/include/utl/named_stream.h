// The named data streams of a file ("file:name"): enumeration of an open
// file's streams and the test whether a file has any.
//
//   FILE_c f;  f.open("C:/data/x", "r");
//   alternate_data_stream_c streams;
//   streams.init(&f);
//   char name[4096];
//   while (streams.get_next_stream(name)) use(name);  // ":s1", ":s2"
#pragma once
#include <cstddef>

class FILE_c;

class alternate_data_stream_c {
 public:
  static constexpr size_t name_buffer_size = 4096;

  alternate_data_stream_c() = default;
  virtual ~alternate_data_stream_c();
  alternate_data_stream_c(const alternate_data_stream_c&) = delete;
  alternate_data_stream_c& operator=(const alternate_data_stream_c&) = delete;

  // file is not owned. Always true.
  bool init(FILE_c* file);
  // The next stream's name (":name", UTF-8) into buffer (name_buffer_size
  // bytes); false at the end or on failure.
  bool get_next_stream(char* buffer);
  // Forgets the file and the enumeration; the object is then like new.
  void _clean();
  // Cuts a stream name at ":$DATA" and converts it to UTF-8 into buffer.
  static bool _update_name(const char16_t* wide_name, char* buffer);

 private:
  struct context_s;
  FILE_c* _file = nullptr;
  bool _more = true;
  context_s* _context = nullptr;
};

namespace path_n {
// True when the file at path has at least one named data stream.
bool has_named_stream(const char* path);
}  // namespace path_n
