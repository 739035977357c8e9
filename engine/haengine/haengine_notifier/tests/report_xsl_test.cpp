// The style-sheet transformation of reports from other hosts: a real report
// becomes its page; declarations, outside references and file access of a
// style sheet get nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "haengine_notifier/report_xsl.h"

namespace {

// Cuts the source path at its last "/": "a/tests/x.cpp" gives "a/tests". The path is the one the
// compiler was given, so a relative one resolves only from the directory of the build.
std::string tests_dir() {
  const std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/'));
}

class report_xsl : public host_root_fixture {
 protected:
  // The temporary stream closes at the end of its statement, so the file is complete before its
  // path is returned. A second call with the same name replaces the text.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = _root + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string style = tests_dir() + "/../xml/report.xsl";
};

TEST_F(report_xsl, ARealReportBecomesItsPage) {
  std::string out, why;
  ASSERT_TRUE(report_xsl_n::transform(tests_dir() + "/../../reports/fuzz/corpus/report_reader/difference.xml",
                                      style, &out, &why))
      << why;
  EXPECT_NE(out.find("<title>Difference report: files &amp; co</title>"), std::string::npos) << out;
  EXPECT_NE(out.find("files_kept"), std::string::npos) << out;
}

TEST_F(report_xsl, DeclarationsAndOutsideReferencesAreRefused) {
  const std::string secret = write("secret.txt", "top secret text");
  // The internal entities would expand to just 16 letters, so that case must fail for its
  // declaration, not its size. The last case declares nothing and fails on its mismatched tag.
  struct case_s {
    const char* name;
    std::string report;
  } cases[] = {
      {"internal entities", "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                            "<r xmlns=\"urn:haengine:xml:report\"><scenario name=\"&b;\"/></r>"},
      {"an external entity", "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + secret + "\">]>"
                             "<r xmlns=\"urn:haengine:xml:report\"><scenario name=\"x\">&s;</scenario></r>"},
      {"an external DTD", "<!DOCTYPE r SYSTEM \"file://" + secret + "\"><r/>"},
      {"not well-formed", "<r><scenario></r>"},
  };
  for (const auto& c : cases) {
    std::string out, why;
    EXPECT_FALSE(report_xsl_n::transform_text(c.report, style, &out, &why)) << c.name;
    EXPECT_EQ(out.find("top secret"), std::string::npos) << c.name;
  }
}

TEST_F(report_xsl, AStyleSheetReadsAndWritesNoFile) {
  // Well-formed XML, unlike the other test's secret: document() parses what it loads, and plain
  // text would fail there without showing that the read was stopped.
  const std::string secret = write("secret.txt", "<s>top secret text</s>");
  const std::string written = _root + "/written.html";
  // Without extension-element-prefixes, exsl:document would be copied to the output as an ordinary
  // element and the write never tried.
  const std::string head = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
                           "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">"
                           "<xsl:template match=\"/\">";
  struct case_s {
    const char* name;
    std::string body;
  } cases[] = {
      {"document()", "<out><xsl:value-of select=\"document('" + secret + "')\"/></out>"},
      {"a written document", "<exsl:document href=\"" + written + "\"><x>y</x></exsl:document><out/>"},
  };
  for (const auto& c : cases) {
    const std::string sheet = write("sheet.xsl", head + c.body + "</xsl:template></xsl:stylesheet>");
    std::string out, why;
    // The result is ignored on purpose: a sheet may fail or yield a page, as long as neither
    // effect below appears.
    report_xsl_n::transform_text("<r/>", sheet, &out, &why);
    EXPECT_EQ(out.find("top secret"), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(written)) << c.name;
  }
}

}  // namespace
