// Text between the double quotes of an XML attribute, for the stand-ins' own
// XML files.
//
//   std::string out = "<share name=\"";
//   plat::append_xml_attribute(out, name);     // "a&amp;b" for "a&b"
//   plat::xml_attribute_text("a&amp;b", &name);  // back to "a&b"
#pragma once
#include <string>
#include <string_view>

namespace plat {

// The markup characters (& < > ") and the white space a reader would fold
// into a blank (line feed, carriage return, tab) as references.
void append_xml_attribute(std::string& out, std::string_view text);
// The reverse of append_xml_attribute (&apos; also read); false, with out
// undefined, on any other reference or an unended one.
bool xml_attribute_text(std::string_view text, std::string* out);

}  // namespace plat
