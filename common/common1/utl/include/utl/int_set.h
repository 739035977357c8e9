// Sets of positive integers held as bitmaps of 32-bit words: member v is bit
// (v - 1) % 32 of word (v - 1) / 32. int_vector_c adds a sorted array of the
// members.
#pragma once
#include <cstddef>

class int_scale_c {
 public:
  int_scale_c() = default;
  virtual ~int_scale_c();
  int_scale_c(const int_scale_c&) = delete;
  int_scale_c& operator=(const int_scale_c&) = delete;

  // True when v is the only member.
  virtual bool operator==(int v) const;
  // Same word count and identical words.
  virtual bool operator==(const int_scale_c& other) const;
  virtual bool operator!=(const int_scale_c& other) const;
  virtual void clean();
  virtual bool add(int v);
  virtual bool remove(int v);
  virtual int length() const;
  virtual bool find(int v) const;
  virtual bool intersect(const int_scale_c& other) const;
  virtual void add_from_scale(const int_scale_c& other);
  virtual int max_value() const;
  virtual int min_value() const;

  bool is_included_into(const int_scale_c& other) const;
  int words() const { return _words; }

 protected:
  friend class int_scale_iterator_c;
  bool _is_member(int v) const;

  int _words = 0;
  unsigned* _bits = nullptr;
};

// Walks the members of a set in either direction; 0 means none.
class int_scale_iterator_c {
 public:
  explicit int_scale_iterator_c(const int_scale_c& set) : _set(&set) {}
  int first();
  int next();
  int last();
  int prev();

 private:
  int _found(int word, int bit);
  const int_scale_c* _set;
  int _word = -1;
  int _bit = 0;
};

class int_vector_c : public int_scale_c {
 public:
  int_vector_c() = default;
  ~int_vector_c() override;

  void clean() override;
  bool add(int v) override;
  int length() const override;
  bool find(int v) const override;
  void add_from_scale(const int_scale_c& other) override;
  int max_value() const override;
  int min_value() const override;

  // The value at index; 0 (and a trace line) past the last one.
  int at(size_t index) const;
  // A new heap vector holding the members of set.
  static int_vector_c* copy(const int_scale_c& set);

 private:
  int _last = -1;
  int _capacity = 0;
  int* _values = nullptr;
};
