// Owned texts in the list form mail_c takes (recipients, attachment paths).
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "utl/typed_list.h"

struct text_list_s {
  ptr_list_ct<char> list;
  explicit text_list_s(const std::vector<std::string>& items) {
    for (const auto& s : items) {
      char* p = new char[s.size() + 1];
      std::memcpy(p, s.c_str(), s.size() + 1);
      list.append(p);
    }
  }
  ~text_list_s() {
    for (char* p = list.first(); p; p = list.next()) delete[] p;
    list.clear();
  }
  text_list_s(const text_list_s&) = delete;
  text_list_s& operator=(const text_list_s&) = delete;
};
