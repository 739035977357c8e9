// Readers of journal files: the standard reader walks a journal forward,
// the undo reader walks an undo journal from its last record to its first
// by the length trailers. Bytes come through a window of the file, mapped
// (default) or read with buffered I/O ("ReadJournalByFread" = "True").
//
//   standard_journal_reader_c r("C:/spool/j1.jnl");
//   if (r.state() == 2) report(r.error());
//   while (journal_event_c* e = r.read_event_header_and_data()) { ...; r.mark_curr_event_as_executed(); }
//   if (r.state() == 2) report(r.error());   // the journal was copied to the temporary folder
//
// A returned event belongs to the reader and is valid until the next read;
// its data points into the window. Sizes and offsets are 64-bit.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "utl/file.h"
#include "utl/message.h"
#include "utl/mmap.h"

class content_map_c;

class journal_reader_c {
 public:
  enum state_e { st_reading = 0, st_end = 1, st_failed = 2 };

  class event_offset_c {
   public:
    bool move_forward(int64_t n);
    bool move_backward(int64_t n);
    bool move_to(int64_t p);
    void reset() { event_start = current = upper = lower = overrun = 0; }
    int64_t event_start = 0, current = 0, upper = 0, lower = 0, overrun = 0;
  };

  class data_provider_c {
   public:
    explicit data_provider_c(bool forward, bool writable = true);
    virtual bool _read_data(int64_t start, int64_t length);
    virtual ~data_provider_c();
    virtual bool init(const char* name, int64_t file_size);
    virtual bool write_data(const void* source, int64_t offset, int64_t n);

    static data_provider_c* create_data_provider(bool forward, bool writable = true);
    bool _read_chunk(int64_t offset, int64_t n, bool greedy);
    bool copy_data(void* destination, int64_t offset, int64_t n);
    const unsigned char* get_data(int64_t offset, int64_t n);

    // Process-wide, fixed by the first provider.
    static bool read_by_fread();
    static int64_t chunk_length();
    static int64_t granularity();

    int64_t window_start() const { return _window_start; }
    int64_t window_length() const { return _window_length; }

   protected:
    bool _window_holds(int64_t offset, int64_t n) const {
      return _window && offset >= _window_start && n <= _window_length - (offset - _window_start);
    }
    int64_t _file_size = 0;
    bool _forward;
    bool _writable;  // false: opened and mapped for reading, write_data fails
    unsigned char* _window = nullptr;
    int64_t _window_start = 0;
    int64_t _window_length = 0;
  };

  class mmap_data_provider_c : public data_provider_c {
   public:
    using data_provider_c::data_provider_c;
    bool _read_data(int64_t start, int64_t length) override;
    ~mmap_data_provider_c() override;
    bool init(const char* name, int64_t file_size) override;
    bool write_data(const void* source, int64_t offset, int64_t n) override;
    // Journals up to this size are mapped whole; larger ones in windows of chunk_length().
    static constexpr int64_t whole_map_limit = int64_t(1) << 30;

   private:
    mmap_c _map;
  };

  class fread_data_provider_c : public data_provider_c {
   public:
    using data_provider_c::data_provider_c;
    bool _read_data(int64_t start, int64_t length) override;
    ~fread_data_provider_c() override;
    bool init(const char* name, int64_t file_size) override;
    bool write_data(const void* source, int64_t offset, int64_t n) override;

   private:
    FILE_c _file;
  };

  explicit journal_reader_c(const char* name);
  journal_reader_c(const journal_reader_c&) = delete;
  journal_reader_c& operator=(const journal_reader_c&) = delete;
  virtual ~journal_reader_c();
  virtual bool is_empty();
  virtual bool _read_buffer(void* destination, int64_t n);
  virtual bool _skip_event(int64_t n) = 0;
  virtual bool _init_data_provider() = 0;
  // The provider of a standard or an undo journal (ER00033 when it cannot read the file).
  bool _make_provider(bool standard);
  // Bounds the offset to the events: behind the header, up to the journal's end.
  virtual bool _init_offset();
  virtual bool _move_to_event_start() = 0;
  virtual int64_t _missing_bytes(int64_t n);
  virtual void _reset() {}
  virtual int64_t current_offset() { return _offset.current; }

  // Null at the end (state 1) or on failure (state 2, error set).
  journal_event_c* _read_event(const uint64_t* filter_id, bool trace, bool with_data);
  journal_event_c* read_event_header(bool trace) { return _read_event(nullptr, trace, false); }
  journal_event_c* read_event_header_and_data(const uint64_t* filter_id = nullptr) {
    return _read_event(filter_id, filter_id != nullptr, true);
  }
  void mark_curr_event_as_executed();
  // Before the first read: the file is opened and mapped for reading only,
  // so a mark fails (a reader that keeps its place itself dirties no page).
  void set_read_only() { _read_only = true; }
  void reset();
  bool all_events_executed();
  bool add_to_map_journal_header(content_map_c* map);

  int state() const { return _state; }
  bool is_end() const { return _state == st_end; }
  message_c* error() const { return _error.get(); }
  int64_t journal_size() const { return _journal_size; }
  const journal_header_s& header() const { return _header; }
  bool is_windows() const { return _header.is_windows(); }
  bool last_user_event_was_vss() const { return _last_user_event_was_vss; }
  bool user_event_read() const { return _user_event_read; }
  const char* name() const { return _name.c_str(); }
  int events_read() const { return _events_read; }
  int events_executed() const { return _events_executed; }

 protected:
  // A journal that is no file of its own (what a map describes): the name
  // is for messages only, header and size as the caller read them, and a
  // failed read puts nothing away.
  journal_reader_c(const char* name, const journal_header_s& header, int64_t size);
  bool _read_buffer_at(int64_t offset, void* destination, int64_t n);
  const unsigned char* _get_data(int64_t n);
  void _fail(const message_c& m);
  void _init_events_instances();
  journal_event_c* _map_event_instance_by_type(unsigned type);
  void _put_away_problematic_journal();
  void _trace_summary(const char* title);

  journal_event_c* _events[22] = {};
  journal_event_c* _current = nullptr;
  event_offset_c _offset;
  int _events_read = 0;
  int _events_executed = 0;
  std::string _name;
  journal_header_s _header;
  int64_t _journal_size = 0;
  bool _user_event_read = false;
  bool _last_user_event_was_vss = false;
  int _state = st_reading;
  std::unique_ptr<message_c> _error;
  data_provider_c* _provider = nullptr;
  bool _initialised = false;
  bool _own_file = true;
  bool _read_only = false;
  jour_tr_c _tracer;
};

class standard_journal_reader_c : public journal_reader_c {
 public:
  explicit standard_journal_reader_c(const char* name) : journal_reader_c(name) {}
  ~standard_journal_reader_c() override;
  bool _skip_event(int64_t n) override;
  bool _init_data_provider() override;
  bool _init_offset() override;
  bool _move_to_event_start() override;

 protected:
  standard_journal_reader_c(const char* name, const journal_header_s& header, int64_t size)
      : journal_reader_c(name, header, size) {}
};

class undo_journal_reader_c : public journal_reader_c {
 public:
  static constexpr uint32_t trailer_size = 8;
  explicit undo_journal_reader_c(const char* name) : journal_reader_c(name) {}
  ~undo_journal_reader_c() override;
  bool _skip_event(int64_t n) override;
  bool _init_data_provider() override;
  bool _init_offset() override;
  bool _move_to_event_start() override;
  void _reset() override { _last_record_length = 0; }
  // A record must end where its trailer begins.
  int64_t _missing_bytes(int64_t n) override;

 private:
  int64_t _last_record_length = 0;
};
