// One value that is at the same time a text and, when numeric or boolean, a
// 64-bit number; converts on demand with range checks that set an error flag
// instead of failing.
//
//   value_c v("4K");
//   v.as_int();      // 4096; v.get_text() stays "4K"
//   v.as_uchar();    // 0, v.is_error()
//
// Derived classes keep the order of the virtual operations and append their
// own.
#pragma once
#include <cstddef>
#include <cstdint>

class value_c {
 public:
  enum kind_t {
    KIND_NONE = 0,
    KIND_TEXT = 1,
    KIND_INT = 2,   // signed, also every unsigned value up to INT64_MAX
    KIND_UINT = 3,  // unsigned above INT64_MAX; the number holds its bits
    KIND_BOOL = 4,  // number 0 or 1
  };

  // No value: kind none, error flag set.
  value_c();
  value_c(const value_c& other);
  value_c(bool v);
  value_c(char v);
  value_c(short v);
  value_c(int v);
  value_c(long v);
  value_c(long long v);
  value_c(unsigned char v);
  value_c(unsigned short v);
  value_c(unsigned int v);
  value_c(unsigned long v);
  value_c(unsigned long long v);
  value_c(const char* text);

  value_c& operator=(const value_c& other);
  value_c& operator=(bool v);
  value_c& operator=(char v);
  value_c& operator=(short v);
  value_c& operator=(unsigned short v);
  value_c& operator=(int v);
  value_c& operator=(unsigned int v);
  value_c& operator=(long v);
  value_c& operator=(unsigned long v);
  value_c& operator=(long long v);
  value_c& operator=(unsigned long long v);
  value_c& operator=(const char* text);

  // The raw store under every setter: touches neither kind, number nor flag;
  // null empties the text.
  virtual void set_text(const char* text);
  virtual ~value_c();
  // True for a bool, for 1 (a number or its text) and for "True" in any case
  // (the value then becomes a bool); false otherwise, with the error flag
  // unless it was 0 or "False".
  virtual bool as_bool();
  // 0 with the error flag when the value does not fit.
  virtual char as_char();
  virtual unsigned char as_uchar();
  virtual short as_short();
  virtual unsigned short as_ushort();
  virtual int as_int();
  virtual unsigned int as_uint();
  // The system's long: 32 bits.
  virtual int32_t as_long();
  virtual uint32_t as_ulong();
  virtual int64_t as_int64();
  virtual uint64_t as_uint64();
  // The text form; lives as long as the value is unchanged.
  virtual const char* as_text();
  // No value: empty text, kind none, error flag set.
  virtual void clear();

  void set_int64(int64_t v);
  void set_uint64(uint64_t v);

  // Length of the text form, without building it.
  size_t text_length() const;
  // With kind none on either side, equal only when both have none; otherwise
  // the text forms compared byte by byte.
  bool operator==(const value_c& other) const;
  bool text_equals(const char* text);
  bool text_contains(const char* text);

  bool is_error() const { return _error; }
  kind_t get_kind() const { return static_cast<kind_t>(_kind); }
  // The stored text as it is (a parsed "4K" stays "4K"), or "" when none.
  const char* get_text() const { return _text != nullptr ? _text : ""; }

 protected:
  bool _parse_number();

 private:
  // Leaves the number ready for a range check; false when there is none.
  bool _number_ready();
  bool _fits_signed(int64_t lo, int64_t hi, int64_t* out);
  bool _fits_unsigned(uint64_t hi, uint64_t* out);
  // The number when it fits T's range; 0, with the error set, otherwise.
  template <class T>
  T _narrow();
  // The text form without touching the value; tmp holds a decimal form.
  const char* _text_form(char* tmp, size_t size) const;

  char* _text = nullptr;
  uint64_t _text_capacity = 0;
  int64_t _number = 0;
  int32_t _kind = KIND_NONE;
  bool _error = true;
};

// A value with a name.
class labeled_value_c : public value_c {
 public:
  labeled_value_c(const char* label, bool v);
  labeled_value_c(const char* label, char v);
  labeled_value_c(const char* label, short v);
  labeled_value_c(const char* label, unsigned short v);
  labeled_value_c(const char* label, int v);
  labeled_value_c(const char* label, unsigned int v);
  labeled_value_c(const char* label, long v);
  labeled_value_c(const char* label, unsigned long v);
  labeled_value_c(const char* label, long long v);
  labeled_value_c(const char* label, unsigned long long v);
  labeled_value_c(const char* label, const char* text);
  labeled_value_c(const labeled_value_c& other);
  labeled_value_c& operator=(const labeled_value_c& other);
  ~labeled_value_c() override;

  // Null becomes the empty label.
  void set_label(const char* label);
  bool has_label(const char* label) const;
  const char* get_label() const { return _label; }

  // Equal labels (byte by byte) and equal values.
  bool operator==(const labeled_value_c& other) const;

 private:
  char* _label = nullptr;
};
