/*
 * Pins down which XML the reader accepts, what tree it builds and how it explains a refusal. Texts
 * go in through load_from_str or, by way of a temporary file, through load, and the tests then
 * look at the root, its children or parse_error. The second argument of both calls asks for a
 * declaration; the third one of load_from_str drops element text. Tables of short inputs fix the
 * language, while generated ones probe nesting depth, tag length and the points where file blocks
 * end. One test drives xml_stream_reader_c directly, tag by tag and token by token.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "utl/xml_document.h"
#include "utl/xml_reader.h"

namespace {

// Has one of each thing the helper checks: an attribute, an entity inside text and an empty
// element.
const char* const reader_sample =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\"><b>t &amp; u</b><c/></a>";

std::string reader_temp_path(const char* name) {
  return std::string(::testing::TempDir()) + name;
}

// Binary mode writes the bytes as given, so that "\r\n" and the offsets in the block test arrive
// unchanged. The temporary stream is closed at the end of the statement, before the file is
// loaded.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper but not the
// test that called it.
void expect_sample_tree(const xml_document_c& d) {
  xml_node_c* a = d.root();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name(), "a");
  EXPECT_STREQ(a->get_attribute("x"), "1");
  // The reader marks an element complete once it has been closed.
  EXPECT_EQ(a->complete(), 1);
  xml_node_c* b = a->first_child_node();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name(), "b");
  // Text makes an element kind_text; c has none and stays kind_element.
  EXPECT_EQ(b->kind(), xml_node_c::kind_text);
  EXPECT_STREQ(b->text().c_str(), "t & u");
  xml_node_c* c = b->next_sibling_node();
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name(), "c");
  EXPECT_EQ(c->first_child(), nullptr);
  EXPECT_EQ(c->kind(), xml_node_c::kind_element);
  EXPECT_EQ(c->next_sibling(), nullptr);
  EXPECT_STREQ(d.version(), "1.0");
  EXPECT_STREQ(d.encoding(), "UTF-8");
}

}  // namespace

TEST(XmlReader, SampleFromStringAndFile) {
  xml_document_c from_string;
  ASSERT_TRUE(from_string.load_from_str(reader_sample, true, false));
  expect_sample_tree(from_string);

  std::string path = reader_temp_path("xml_reader_sample.xml");
  write_file(path, reader_sample);
  xml_document_c from_file;
  ASSERT_TRUE(from_file.load(path.c_str(), true));
  expect_sample_tree(from_file);
  EXPECT_STREQ(from_file.xml_file(), path.c_str());
  std::remove(path.c_str());
}

// A caller that does not ask for a declaration reads none: one takes it
// for an element named "?xml", which is not a valid name.
TEST(XmlReader, ADeclarationFailsWhereTheCallerAskedForNone) {
  xml_document_c d;
  EXPECT_FALSE(d.load_from_str(reader_sample, false, false));
  // The same document is used again after the failed load, which must not stand in the way of the
  // next one.
  ASSERT_TRUE(d.load_from_str(reader_sample, true, false)) << d.parse_error();
  expect_sample_tree(d);
  struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"<a x=\"1\"/>", true},
      {"<!-- c --><a/>", true},
      {"<?xml version=\"1.0\"?><!-- c --><a/>", false},
      {"<!-- c --><?xml version=\"1.0\"?><a/>", false},
      {"<a><?xml version=\"1.0\"?></a>", false},
  };
  // With the declaration not asked for, comments may come before the root, but a declaration is
  // refused before or after a comment and inside an element.
  for (const auto& c : cases) {
    xml_document_c one;
    EXPECT_EQ(one.load_from_str(c.text, false, false), c.accepted) << c.text;
  }
}

// What a caller whose input may come declared or not asks of the load.
TEST(XmlReader, ADeclaredTextIsToldFromAnUndeclaredOne) {
  struct {
    const char* text;
    bool declared;
    bool loads;  // with the check the text asks for
  } cases[] = {
      {"<?xml version=\"1.0\"?><a/>", true, true},
      {" \r\n\t<?xml version=\"1.0\"?><a/>", true, true},
      {"<a/>", false, true},
      {"<?xml-stylesheet href=\"x\"?><a/>", false, false},
      {"<!-- <?xml version=\"1.0\"?> --><a/>", false, true},
      {"", false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    // Blanks and line ends before the declaration are passed over. "<?xml-stylesheet" does not
    // count although it starts with the same five characters, nor does a declaration inside a
    // comment. Null and empty text count as undeclared.
    EXPECT_EQ(xml_declared(c.text), c.declared) << (c.text ? c.text : "(null)");
    xml_document_c d;
    // The answer of xml_declared is passed on as the check to make, which lets one call take both
    // kinds of input.
    EXPECT_EQ(d.load_from_str(c.text, xml_declared(c.text), false), c.loads) << (c.text ? c.text : "(null)");
  }
}

// The exact language: what loads and what is refused (declaration checked, text kept).
TEST(XmlReader, AcceptedAndRefusedInput) {
  // The declaration must have its version: encoding alone is refused, and so is the "<?xml?>" that
  // write_declaration gives for a document with nothing set. Values need double quotes. A blank
  // before "=" is refused and one after it is accepted, while two attributes may follow each other
  // with no blank between them or carry the same name.
  struct {
    // An end tag is compared with the open element by name: a blank after the name in "</b >"
    // spoils the match, but one before it in "</ b>" is skipped. What follows the closed root does
    // not cause a refusal, so "<a/><b/>" loads.
    const char* body;
    // A comment runs to "-->", so a lone ">" inside it does no harm, and "<!-->" does not close
    // itself. A CDATA section has no such care: a ">" within it makes the load fail. DOCTYPE and
    // processing instructions are refused.
    bool accepted;
  } cases[] = {
      {"<?xml version=\"1.0\" ?><a/>", true},
      {"<?xml version = \"1.0\"?><a/>", false},
      {"<?xml version=\"1.0\"\n encoding=\"x\"?><a/>", true},
      {"<?xml encoding=\"UTF-8\"?><a/>", false},
      {"<?xml version=1.0?><a/>", false},
      {"<?xml version=\"1.0\"><a/>", false},
      {"<?xml?><a/>", false},
      {"<?xml version=\"1.0\"?><a x='1'/>", false},
      {"<?xml version=\"1.0\"?><a x =\"1\"/>", false},
      {"<?xml version=\"1.0\"?><a x= \"1\"/>", true},
      {"<?xml version=\"1.0\"?><a\nx=\"1\"/>", true},
      {"<?xml version=\"1.0\"?><a\tx=\"1\"/>", true},
      {"<?xml version=\"1.0\"?><a x=\"1\" x=\"2\"/>", true},
      {"<?xml version=\"1.0\"?><a x=\"1/>", false},
      {"<?xml version=\"1.0\"?><a x=\"1\"y=\"2\"/>", true},
      {"<?xml version=\"1.0\"?><a><b></c></a>", false},
      {"<?xml version=\"1.0\"?><a><b></b ></a>", false},
      {"<?xml version=\"1.0\"?><a><b></ b></a>", true},
      {"<?xml version=\"1.0\"?><a></a>", true},
      {"<?xml version=\"1.0\"?></a>", false},
      {"<?xml version=\"1.0\"?>", false},
      {"<?xml version=\"1.0\"?><a>", false},
      {"<?xml version=\"1.0\"?><a/><b/>", true},
      {"<?xml version=\"1.0\"?><!-- note --><a/>", true},
      {"<?xml version=\"1.0\"?><!-- one -->\n<!-- two --><a/>", true},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", false},
      {"<?xml version=\"1.0\"?><a><!-- x > y --></a>", true},
      {"<?xml version=\"1.0\"?><a><!-- x -> y --><b/></a>", true},
      {"<?xml version=\"1.0\"?><a><!--></a>", false},
      {"<?xml version=\"1.0\"?><a><!-- never closed </a>", false},
      {"<?xml version=\"1.0\"?><a><![CDATA[xyz]]></a>", true},
      {"<?xml version=\"1.0\"?><a><![CDATA[a>b]]></a>", false},
      {"<?xml version=\"1.0\"?><!DOCTYPE a><a/>", false},
      {"<?xml version=\"1.0\"?><?pi x?><a/>", false},
      {"<?xml version=\"1.0\"?><1a/>", false},
      {"<?xml version=\"1.0\"?><a 1x=\"1\"/>", false},
      {"<?xml version=\"1.0\"?><_a.b-c:d/>", true},
      {"<?xml version=\"1.0\"?><r><a>t<c/></a></r>", true},  // text beside children, nested
      {"<?xml version=\"1.0\"?><a>t<c/></a>", true},
      {"<?xml version=\"1.0\"?><a x=\"1\xFF\"/>", false},
  };
  for (const auto& c : cases) {
    xml_document_c d;
    EXPECT_EQ(d.load_from_str(c.body, true, false), c.accepted) << c.body;
  }
}

TEST(XmlReader, CommentsAreSkippedAndTextRules) {
  xml_document_c commented;
  // The comment inside a comes after its text and before b, and disturbs neither.
  ASSERT_TRUE(commented.load_from_str("<?xml version=\"1.0\"?>\n<!-- c > d -->\n<a>t<!-- e --><b/></a>", true, false));
  ASSERT_NE(commented.root(), nullptr);
  EXPECT_STREQ(commented.root()->name(), "a");
  EXPECT_STREQ(commented.root()->text().c_str(), "t");
  ASSERT_NE(commented.root()->first_child_node(), nullptr);
  EXPECT_STREQ(commented.root()->first_child_node()->name(), "b");

  // Blanks at both ends are trimmed, and tabs and line ends are dropped wherever they stand, with
  // no blank in their place: "one\ntwo" becomes "onetwo". Named entities are matched without
  // regard to case, so &AMP; gives &, while &apos; and numeric ones such as &#38; stay as written.
  // The content of a CDATA section is not kept as text.
  struct {
    const char* element;
    const char* text;
  } cases[] = {
      {"<a>  padded  </a>", "padded"},
      {"<a>one\ntwo</a>", "onetwo"},
      {"<a>\r\n\tx\ty\r\n</a>", "xy"},
      {"<a>&#38; &apos; &AMP;</a>", "&#38; &apos; &"},
      {"<a><![CDATA[kept?]]></a>", ""},
  };
  for (const auto& c : cases) {
    xml_document_c d;
    std::string text = std::string("<?xml version=\"1.0\"?>") + c.element;
    ASSERT_TRUE(d.load_from_str(text.c_str(), true, false)) << c.element;
    EXPECT_STREQ(d.root()->text().c_str(), c.text) << c.element;
  }
  xml_document_c attr;
  // Attribute values follow the same entity rules: &lt; and &quot; are decoded, &#60; is left
  // alone.
  ASSERT_TRUE(attr.load_from_str("<?xml version=\"1.0\"?><a v=\"&lt;&#60;&quot;\"/>", true, false));
  EXPECT_STREQ(attr.root()->get_attribute("v"), "<&#60;\"");
}

// A refused document names the line of the tag at fault and the reason.
TEST(XmlReader, ARefusalNamesTheLineAndTheReason) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a>\n<b></c>\n</a>", "line 3: the end tag </c> does not close <b>"},
      {"<?xml version=\"1.0\"?>\n<a>\n  <b>", "line 3: the input ends before </b>"},
      {"<?xml version=\"1.0\"?>\n<!-- c -->\n", "line 2: the input ends before the root element"},
      {"<?xml version=\"1.0\"?>\n\n<a x='1'/>", "line 3: the value of x in <a> cannot be read"},
      {"<?xml version=\"1.0\"?><a>\n<!-- never closed", "line 2: the input ends inside a tag"},
      {"<?xml version=\"1.0\"?>\n<a>\n<1b/></a>", "line 3: <1b> is not an element"},
      {"<?xml version = \"1.0\"?><a/>", "line 1: the declaration cannot be read"},
      {"<a/>", "line 1: no declaration"},
  };
  for (const auto& c : cases) {
    xml_document_c d;
    EXPECT_FALSE(d.load_from_str(c.text, true, false)) << c.text;
    EXPECT_EQ(d.parse_error(), c.error) << c.text;
  }
  std::string path = reader_temp_path("xml_reader_broken.xml");
  write_file(path, std::string("<?xml version=\"1.0\"?>\r\n<a>\r\n<b/>\r\n</c>\r\n"));
  xml_document_c from_file;
  EXPECT_FALSE(from_file.load(path.c_str(), true));
  EXPECT_EQ(from_file.parse_error(), "line 4: the end tag </c> does not close <a>");
  std::remove(path.c_str());
  xml_document_c fine;
  EXPECT_FALSE(fine.load_from_str("<?xml version=\"1.0\"?><a>", true, false));
  EXPECT_TRUE(fine.load_from_str(reader_sample, true, false));
  EXPECT_EQ(fine.parse_error(), "") << "a later load that succeeds forgets the reason";
}

TEST(XmlReader, IgnoredTextAndReloading) {
  xml_document_c d;
  // The third argument is true, so b is still created but its text is thrown away.
  ASSERT_TRUE(d.load_from_str(reader_sample, true, true));
  EXPECT_TRUE(d.root()->first_child_node()->text().length() == 0);
  // Nothing of the earlier load may remain: neither children nor the version 1.0.
  ASSERT_TRUE(d.load_from_str("<?xml version=\"1.1\"?><z/>", true, false));
  EXPECT_STREQ(d.root()->name(), "z") << "a new load replaces the old tree";
  EXPECT_EQ(d.root()->first_child(), nullptr);
  EXPECT_STREQ(d.version(), "1.1");
  // Empty text, a null pointer and a file that cannot be opened are plain failures, reported by
  // the result.
  EXPECT_FALSE(d.load_from_str("", true, false));
  EXPECT_FALSE(d.load_from_str(nullptr, true, false));
  EXPECT_FALSE(d.load("/nonexistent/dir/file.xml", true));
}

TEST(XmlReader, StandaloneFromTheDeclaration) {
  xml_document_c d;
  ASSERT_TRUE(d.load_from_str("<?xml version=\"1.0\" standalone=\"no\"?><a/>", true, false));
  EXPECT_FALSE(d.standalone());
}

// Hostile input fails like any other malformed input.
TEST(XmlReader, DepthAndTagLengthLimits) {
  // Opens a the given number of times and closes it as often, so the argument is the nesting
  // depth.
  auto nested = [](int levels) {
    std::string s = "<?xml version=\"1.0\"?>";
    for (int i = 0; i < levels; ++i) s += "<a>";
    for (int i = 0; i < levels; ++i) s += "</a>";
    return s;
  };
  xml_document_c ok;
  EXPECT_TRUE(ok.load_from_str(nested(xml_base_reader_c::max_depth).c_str(), true, false));
  xml_document_c deep;
  // max_depth itself loads and max_depth + 2 does not; the value between them is not tested.
  EXPECT_FALSE(deep.load_from_str(nested(xml_base_reader_c::max_depth + 2).c_str(), true, false));

  // A long value is no trouble below the limit: 100000 characters come back whole.
  std::string big(100000, 'v');
  std::string fits = "<?xml version=\"1.0\"?><a v=\"" + big + "\"/>";
  xml_document_c fit;
  ASSERT_TRUE(fit.load_from_str(fits.c_str(), true, false));
  EXPECT_EQ(std::string(fit.root()->get_attribute("v")), big);

  // The value alone is ten characters over max_tag_length, so the tag is too long whatever else it
  // holds.
  std::string huge = "<?xml version=\"1.0\"?><a v=\"" +
                     std::string(xml_base_reader_c::max_tag_length + 10, 'v') + "\"/>";
  xml_document_c too_long;
  EXPECT_FALSE(too_long.load_from_str(huge.c_str(), true, false));
}

TEST(XmlReader, TokensAndStyleSheet) {
  xml_stream_reader_c r;
  EXPECT_FALSE(r.set_text(""));
  // The caret and the M are two ordinary characters here, not a carriage return. The calls below
  // consume the text step by step, so their order matters.
  ASSERT_TRUE(r.set_text("<  name  x=\"a b\" ^M><?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\" ?>"));
  ASSERT_TRUE(r.read_tag());
  // The first argument is the character that ends the token; blanks before the name are skipped.
  EXPECT_STREQ(r.read_token(' ', true, false), "name");
  EXPECT_STREQ(r.read_token('=', true, false), "x");
  EXPECT_STREQ(r.read_token('"', true, true), "a b") << "quoted tokens keep their blanks";
  EXPECT_TRUE(r.at_line_end()) << "a caret and M end the line";
  // The tag has nothing left to give, so the result is null and not an empty string.
  EXPECT_EQ(r.read_token('=', true, false), nullptr);
  // Fetches its tag itself: no read_tag comes before it, and after it the input is used up.
  EXPECT_TRUE(r.read_style_sheet());
  EXPECT_FALSE(r.read_tag()) << "end of input";

  // The number chooses the rule for the name: 1 takes an ordinary name, 3 refuses the same one,
  // and 10 takes one that begins with "#".
  EXPECT_TRUE(xml_base_reader_c::validate_name_for_type("a", 1));
  EXPECT_FALSE(xml_base_reader_c::validate_name_for_type("1a", 2));
  EXPECT_TRUE(xml_base_reader_c::validate_name_for_type("#any", 10));
  EXPECT_FALSE(xml_base_reader_c::validate_name_for_type("a", 3));
}

// A file is read in blocks: an element's text that ends where a block ends
// (the parser steps back over the "<" that closes it) and documents longer
// than a block read as they do from memory.
TEST(XmlReader, AFileReadsAsItsTextWhereverTheBlocksEnd) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b>";
  // The offsets below meet a block's edge only while this equals the size of the blocks the reader
  // uses.
  const size_t block = 16384;
  // With the 44 characters of head, at = 16383 gives 16339 characters of text and makes "<" the
  // last byte of the first block; at = 16384 makes it the first byte of the second.
  for (const size_t at : {block - 1, block, block + 1, 2 * block, 3 * block + 7}) {
    SCOPED_TRACE(at);
    // The "<" of </b> lands at offset at.
    const std::string text(at - head.size(), 'x');
    // The value of n is as long as a block and does not start at an edge, so it runs across one in
    // each round.
    std::string doc = head + text + "</b><c n=\"" + std::string(block, 'y') + "\"/></a>";
    const std::string path = reader_temp_path("xml_reader_blocks.xml");
    write_file(path, doc);
    // Both ways of loading are held to the same expected text, so a difference between them shows
    // which one went wrong.
    xml_document_c from_file, from_string;
    ASSERT_TRUE(from_file.load(path.c_str(), true)) << from_file.parse_error();
    ASSERT_TRUE(from_string.load_from_str(doc.c_str(), true, false));
    for (const xml_document_c* d : {&from_file, &from_string}) {
      xml_node_c* b = d->root() ? d->root()->first_child_node() : nullptr;
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(std::string(b->text().c_str()), text);
      xml_node_c* c = b->next_sibling_node();
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(std::string(c->get_attribute("n")), std::string(block, 'y'));
    }
    std::remove(path.c_str());
  }
}

// Each element keeps the line of its start tag, past comments and multi-line tags.
TEST(XmlReader, ElementsKeepTheLineOfTheirStartTag) {
  xml_document_c d;
  ASSERT_TRUE(d.load_from_str("<?xml version=\"1.0\"?>\n<a>\n<!-- one\ntwo -->\n<b\n x=\"1\"/><c/>\n\n<d/></a>", true,
                              false));
  xml_node_c* a = d.root();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->line(), 2u);
  xml_node_c* b = a->first_child_node();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->line(), 5u);
  ASSERT_NE(b->next_sibling_node(), nullptr);
  EXPECT_EQ(b->next_sibling_node()->line(), 6u);
  ASSERT_NE(b->next_sibling_node()->next_sibling_node(), nullptr);
  EXPECT_EQ(b->next_sibling_node()->next_sibling_node()->line(), 8u);
  // A node that no reader made has no line and reports 0.
  EXPECT_EQ(xml_node_c("made").line(), 0u);
}
