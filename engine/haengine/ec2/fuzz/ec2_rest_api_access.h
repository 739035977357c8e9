// The tests' and fuzz targets' way to the EC2 REST client's conversions and
// transformations, by operation name ("describe_instances").
#pragma once
#include <string>
#include <vector>

#include "ec2/ec2_rest_api.h"
#include "utl/xml_tree.h"

class ec2_rest_api_access {
 public:
  static std::vector<std::string> operations() {
    std::vector<std::string> out;
    for (const auto& o : ec2_rest_client_c::_operations) out.push_back(o.name);
    return out;
  }
  // The conversion's result; -2 for an unknown operation.
  static int convert(const std::string& operation, const char* text, ec2_parameters_t* list) {
    const auto* o = ec2_rest_client_c::_operation(operation.c_str());
    return o ? o->convert(text, list) : -2;
  }
  static bool has_transform(const std::string& operation) {
    const auto* o = ec2_rest_client_c::_operation(operation.c_str());
    return o && o->transform;
  }
  static bool load_answer(const std::string& body, xml_tree_c* answer) {
    return ec2_rest_client_c::_load_answer(body, answer);
  }
  // The transformation's result over a loaded answer; -2 for none.
  static int transform(const std::string& operation, xml_tree_c& answer, std::string* output) {
    const auto* o = ec2_rest_client_c::_operation(operation.c_str());
    return o && o->transform ? o->transform(output, answer) : -2;
  }
  // The body loaded and transformed; -3 when it cannot be read.
  static int transform(const std::string& operation, const std::string& body, std::string* output) {
    xml_tree_c answer;
    if (!load_answer(body, &answer)) return -3;
    return transform(operation, answer, output);
  }
};
