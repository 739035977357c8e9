// The named parameters of one command and the create functions by mask bit.
#include <string>

#include "sharepoint_iis/service_component.h"

void component_params_c::append(const char* name, const void* value) { _entries.append(name, value); }

const void* component_params_c::find(const char* name) { return name ? _entries.find(name) : nullptr; }

// Each function sits in a holder of its own: the table keeps data pointers.
varray::~varray() {
  for (void* p = _creators.first(); p; p = _creators.next()) delete static_cast<component_creator_t*>(p);
}

std::string varray::key_of(uint32_t bit) { return std::to_string(bit); }

void varray::add_creator(component_creator_t creator, uint32_t bit) {
  if (!creator) return;
  _creators.append(key_of(bit).c_str(), new component_creator_t(creator));
}

component_creator_t varray::get_creator(uint32_t bit) {
  const void* p = _creators.find(key_of(bit).c_str());
  return p ? *static_cast<const component_creator_t*>(p) : nullptr;
}
