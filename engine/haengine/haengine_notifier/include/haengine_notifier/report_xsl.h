// A report made HTML by its style sheet (libxslt). Reports come from other
// hosts: both documents are parsed without network access, DTD or entity
// substitution, a document with a DOCTYPE is refused, and the transform may
// not read other files, write files, make directories or use the network.
//
//   std::string html, why;
//   if (report_xsl_n::transform("/r/report.xml", "/root/xml/report.xsl", &html, &why)) ...
#pragma once
#include <string>

namespace report_xsl_n {
// The transform's output text (the style sheet's output method and
// encoding); false with the reason in why.
bool transform(const std::string& report_path, const std::string& style_path, std::string* out, std::string* why);
// The same over a report held in memory.
bool transform_text(const std::string& report_text, const std::string& style_path, std::string* out,
                    std::string* why);
}  // namespace report_xsl_n
