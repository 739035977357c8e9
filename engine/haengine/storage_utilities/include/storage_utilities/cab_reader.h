// Microsoft cabinets read through platform/cabinet.h with the notification flow of the
// Windows File Decompression Interface: a receiver (fdi_callback_i) is told
// of each entry (copy_file: skip with 0, stop with -1, or hand back a
// descriptor the entry's data is written into, then close_file_info). The
// receiver of each thread is its own, so readers on several threads do not
// meet. An extracted file goes to the caller's folder under the caller's
// name (or the new one), never under the cabinet's entry name; only the
// entry's attributes and times are taken from the cabinet.
//
//   win32::compress::cab_reader cab(u"C:\\Windows\\Driver Cache\\i386\\sp3.cab");
//   if (cab.extract(u"atapi.sys", u"D:\\drivers\\", nullptr)) ...
#pragma once
#include <cstdint>
#include <string>

namespace win32::compress {

// FDI's notification types and error numbers.
enum fdi_notification_type_n : int {
  fdintCABINET_INFO = 0,
  fdintPARTIAL_FILE = 1,
  fdintCOPY_FILE = 2,
  fdintCLOSE_FILE_INFO = 3,
  fdintNEXT_CABINET = 4,
  fdintENUMERATE = 5,
};
enum fdi_error_n : int {
  FDIERROR_NONE = 0,
  FDIERROR_CABINET_NOT_FOUND = 1,
  FDIERROR_NOT_A_CABINET = 2,
  FDIERROR_UNKNOWN_CABINET_VERSION = 3,
  FDIERROR_CORRUPT_CABINET = 4,
  FDIERROR_ALLOC_FAIL = 5,
  FDIERROR_BAD_COMPR_TYPE = 6,
  FDIERROR_MDI_FAIL = 7,
  FDIERROR_TARGET_FILE = 8,
  FDIERROR_RESERVE_MISMATCH = 9,
  FDIERROR_WRONG_CABINET = 10,
  FDIERROR_USER_ABORT = 11,
};

struct ERF {
  int erfOper = 0;
  int erfType = 0;
  bool fError = false;
};

// What FDI tells a receiver of one entry.
struct FDINOTIFICATION {
  int32_t cb = 0;               // uncompressed size
  const char* psz1 = nullptr;   // the entry's name (UTF-8)
  const char* psz2 = nullptr;   // the cabinet's file name
  const char* psz3 = nullptr;   // the cabinet's folder
  intptr_t hf = 0;              // the descriptor copy_file handed back
  uint16_t date = 0, time = 0;  // DOS date and time
  uint16_t attribs = 0;
};

class cab_reader {
 public:
  class fdi_callback_i {
   public:
    virtual ~fdi_callback_i() = default;
    virtual intptr_t cabinet_info(FDINOTIFICATION&) { return 0; }
    virtual intptr_t partial_file(FDINOTIFICATION&) { return 0; }
    virtual intptr_t copy_file(FDINOTIFICATION&) { return 0; }
    virtual intptr_t close_file_info(FDINOTIFICATION&) { return 0; }
    virtual intptr_t next_cabinet(FDINOTIFICATION&) { return 0; }
    virtual intptr_t enumerate(FDINOTIFICATION&) { return 0; }
  };

  // Appends each entry's name and a line end.
  class cab_lister : public fdi_callback_i {
   public:
    explicit cab_lister(std::u16string& out) : _out(out) {}
    intptr_t copy_file(FDINOTIFICATION& n) override;

   private:
    std::u16string& _out;
  };

  class cab_extractor : public fdi_callback_i {
   public:
    cab_extractor(const std::u16string& name, const std::u16string& folder, const char16_t* new_name)
        : _name(name), _folder(folder), _new_name(new_name) {}
    intptr_t copy_file(FDINOTIFICATION& n) override;
    intptr_t close_file_info(FDINOTIFICATION& n) override;
    bool matched() const { return _matched; }
    bool could_not_create() const { return _could_not_create; }

   private:
    std::u16string _target() const;
    std::u16string _name;
    std::string _name_utf8;
    std::u16string _folder;
    const char16_t* _new_name;
    bool _matched = false;
    bool _could_not_create = false;
  };

  explicit cab_reader(const std::u16string& path);
  ~cab_reader();
  cab_reader(const cab_reader&) = delete;
  cab_reader& operator=(const cab_reader&) = delete;

  int status() const { return _status; }
  const ERF& erf() const { return _erf; }
  bool list(std::u16string& out);
  bool extract(const std::u16string& name, const std::u16string& folder, const char16_t* new_name);
  // FDICopy over the cabinet with the calling thread's receiver.
  bool start_fdi_copy();
  std::u16string error_text() const;
  static std::u16string error_text(int oper);
  // Hands a notification to the calling thread's receiver.
  static intptr_t fdi_callback(int type, FDINOTIFICATION& n);
  // The calling thread's receiver (null: none).
  static void set_current_receiver(fdi_callback_i* r);

 private:
  int _status = 1;
  std::u16string _path;
  std::string _host_path;
  ERF _erf;
};

}  // namespace win32::compress
