// Writes text straight into a file through the same << operations as a text
// stream. Each piece goes to the file as it comes; writing the character '\n'
// flushes it. With quoting on, texts are written so that the word reader
// reads each back as one word.
#pragma once
#include "utl/stream.h"

class FILE_c;
class multi_line_reader_c;

class ascii_write_c : public zk_stream_c {
 public:
  ascii_write_c();
  // Opens path as _open does.
  explicit ascii_write_c(const char* path);
  ~ascii_write_c() override;
  ascii_write_c(const ascii_write_c&) = delete;
  ascii_write_c& operator=(const ascii_write_c&) = delete;

  // Closes any file; with a path creates (or empties) the file and writes to
  // it. A failure is traced and leaves the writer without a file.
  void _open(const char* path);
  // _open; true when a file is open.
  bool open(const char* path);
  // Closes a file of its own. False when a write, flush or the close of the
  // file since it was opened or attached failed: the file is not whole.
  bool close();
  bool is_open() const { return _file != nullptr; }
  // The file's error of the first failed write, flush or close since the
  // file was opened or attached (0: none); kept after close until the next.
  uint32_t error() const { return _error; }
  bool failed() const { return _error != 0; }
  // Closes any file of its own and writes to the given one from now on,
  // deleting it when done. Null leaves the writer without a file.
  void attach(FILE_c* file);
  // Hands the file object over to the caller, who deletes it; the writer is
  // left without a file. Null when there is none.
  FILE_c* detach();
  FILE_c* file() const { return _file; }

  // Restarts the reader and writes each of its lines, unskipped, followed by
  // a line feed. False without a file.
  bool write_lines(multi_line_reader_c& reader);

  void set_quoting(bool on) { _quoting = on; }
  bool quoting() const { return _quoting; }

  // Numbers are formatted as a text stream formats them, never quoted.
  ascii_write_c& operator<<(unsigned long long value) override;
  ascii_write_c& operator<<(long long value) override;
  ascii_write_c& operator<<(bool value) override;
  ascii_write_c& operator<<(double value) override;
  ascii_write_c& operator<<(unsigned long value) override;
  ascii_write_c& operator<<(unsigned int value) override;
  ascii_write_c& operator<<(unsigned short value) override;
  ascii_write_c& operator<<(long value) override;
  ascii_write_c& operator<<(int value) override;
  ascii_write_c& operator<<(short value) override;
  // 1 flushes, '\n' is written and flushed, 2 writes nothing.
  ascii_write_c& operator<<(char c) override;
  ascii_write_c& operator<<(const utl_stream_c& other) override;
  ascii_write_c& operator<<(const char16_t* text) override;
  ascii_write_c& operator<<(const char* text) override;

 private:
  void _write(const char* bytes, size_t n);
  void _flush();
  // Keeps the first failure of the file and traces it.
  void _failed(const char* step, uint32_t error);
  void _write_formatted(const utl_stream_c& text);

  FILE_c* _file = nullptr;
  bool _owns_file = false;
  bool _quoting = false;
  uint32_t _error = 0;
};
