// One directory tree copied into another (which may exist, empty), cloning
// files where the file system has reflinks and keeping modes, owners (as
// root), times, links, special files and hard-link groups; the shadow-copy
// stand-in's copier.
#pragma once
#include <string>

namespace plat {

bool copy_tree(const std::string& from, const std::string& to);

}  // namespace plat
