#include <memory>

#include "devinject/xxml.h"
#include "devinject_fixture.h"

using namespace devinject;
using namespace devinject_test;

namespace {

struct tree_c {
  CXXmlNode* n;
  explicit tree_c(CXXmlNode* p) : n(p) {}
  ~tree_c() { delete n; }
  CXXmlNode* operator->() const { return n; }
};

CXXmlNode* parse(xml_rules_e rules, const std::u16string& text) {
  if (rules == xml_rules_e::pull) return _XXNODE::_XmlLiteReader().ParseString(text);
  return _XXNODE::_XmlMSReader().ParseString(text);
}

// The tree as names, texts and children: "a{text}(b{}c{})".
std::u16string shape(const CXXmlNode* n) {
  std::u16string s = n->Name + u"{" + n->Text + u"}";
  for (const auto& [k, v] : n->Attributes) s += u"[" + k + u"=" + v + u"]";
  if (n->FirstChild) {
    s += u"(";
    for (const CXXmlNode* c = n->FirstChild; c; c = c->NextSibling) s += shape(c);
    s += u")";
  }
  return s;
}

}  // namespace

TEST(devinject_xml, SerializerWritesTheFileByteForByte) {
  two_drives();
  tree_c a(CXXmlNode::CreateNode(u"A"));
  CXXmlNode* b = CXXmlNode::CreateNode(u"B");
  ASSERT_EQ(b->SetAttribute(u"x", u"1 < 2"), 1);
  a->AppendChild(b);
  EXPECT_EQ(a->ToString(), u"<A>\r\n\t<B x=\"1 &lt; 2\"/>\r\n</A>");
  ASSERT_EQ(a->SaveFile(u"C:\\a.xml"), 0u);
  EXPECT_EQ(file_bytes(host_c("a.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\r\n<A>\r\r\n\t<B x=\"1 &lt; 2\"/>\r\r\n</A>");
  EXPECT_EQ(a->SaveFile(u""), ERR_INVALID_PARAMETER);
  EXPECT_EQ(a->SaveFile(u"C:\\no\\such\\dir\\a.xml"), ERR_INVALID_PARAMETER);
}

TEST(devinject_xml, NodesTheirAttributesAndText) {
  tree_c n(CXXmlNode::CreateNode(u"n"));
  for (const char16_t* k : {u"b", u"a", u"C"}) n->SetAttribute(k, u"v");
  EXPECT_EQ(n->ToString(), u"<n C=\"v\" a=\"v\" b=\"v\"/>");
  tree_c f(CXXmlNode::CreateNode(u"f"));
  f->SetAttribute(u"Flag", u"1");
  f->SetAttribute(u"flag", u"2");
  EXPECT_EQ(f->ToString(), u"<f Flag=\"2\"/>");
  EXPECT_EQ(f->GetAttribute(u"FLAG", u"d"), u"2");
  EXPECT_EQ(f->GetAttribute(u"", u"d"), u"d");
  // Names: the rule of each kind.
  EXPECT_EQ(f->SetAttribute(u"1st", u"x"), 0);
  EXPECT_EQ(f->SetAttribute(u"", u"x"), 0);
  EXPECT_EQ(f->SetAttribute(u"a.b", u"x"), 1);
  EXPECT_EQ(CXXmlNode::CreateNode(u"a.b"), nullptr);
  EXPECT_EQ(CXXmlNode::CreateNode(u"1a"), nullptr);
  tree_c empty(CXXmlNode::CreateNode(u""));
  EXPECT_NE(empty.n, nullptr);
  // Numbers and GUIDs.
  struct int_case_s {
    const char16_t* text;
    int64_t value;
  } ints[] = {{u"12abc", 12}, {u"", 0}, {u"  -7", -7}, {u"+3", 3}, {u"x1", 0},
              {u"99999999999999999999", INT64_MAX}, {u"-99999999999999999999", INT64_MIN}};
  for (const auto& c : ints) {
    f->SetAttribute(u"n", c.text);
    EXPECT_EQ(f->GetAttributeInt64(u"n"), c.value) << u8(c.text);
  }
  f->SetAttributeInt64(u"n", -42);
  EXPECT_EQ(f->GetAttribute(u"n", u""), u"-42");
  EXPECT_TRUE(f->GetAttributeGuid(u"missing").is_zero());
  f->SetAttribute(u"g", u"{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_TRUE(f->GetAttributeGuid(u"g").is_zero());  // braces are not the 36-character form
  f->SetAttribute(u"g", u"4D36E972-E325-11CE-BFC1-08002BE10318");
  const GUID g = f->GetAttributeGuid(u"g");
  EXPECT_EQ(g.Data1, 0x4D36E972u);
  f->SetAttributeGuid(u"g", g);
  EXPECT_EQ(f->GetAttribute(u"g", u""), u"4d36e972-e325-11ce-bfc1-08002be10318");
  // Blank text is kept with its marker, before the other attributes.
  tree_c s(CXXmlNode::CreateNode(u"s"));
  s->Text = u"   ";
  s->SetAttribute(u"a", u"1");
  EXPECT_EQ(s->ToString(), u"<s xml:space=\"preserve\" a=\"1\">   </s>");
  // Escaping of values and text.
  tree_c e(CXXmlNode::CreateNode(u"e"));
  e->Text = u"<&>'\"";
  EXPECT_EQ(e->ToString(), u"<e>&lt;&amp;&gt;&apos;&quot;</e>");
}

TEST(devinject_xml, TreeLinks) {
  tree_c p(CXXmlNode::CreateNode(u"p"));
  CXXmlNode* b = CXXmlNode::CreateNode(u"b");
  CXXmlNode* c = CXXmlNode::CreateNode(u"c");
  CXXmlNode* a = CXXmlNode::CreateNode(u"a");
  p->AppendChild(b);
  p->AppendChild(c);
  p->InsertFirstChild(a);  // before the children there are
  p->AppendChild(nullptr);
  p->InsertFirstChild(nullptr);
  EXPECT_EQ(p->GetNode(XXNODE_FIRST_CHILD), a);
  EXPECT_EQ(p->GetNode(XXNODE_LAST_CHILD), c);
  EXPECT_EQ(a->GetNode(XXNODE_NEXT_SIBLING), b);
  EXPECT_EQ(b->GetNode(XXNODE_PREV_SIBLING), a);
  EXPECT_EQ(b->GetNode(XXNODE_PREV_SIBLING)->GetNode(XXNODE_PREV_SIBLING), nullptr);
  EXPECT_EQ(c->GetNode(XXNODE_PARENT), p.n);
  EXPECT_EQ(c->GetNode(XXNODE_ROOT), p.n);
  EXPECT_EQ(p->GetNode(99), a);
  EXPECT_EQ(p->ToString(1), u"\t<p>\r\n\t\t<a/>\r\n\t\t<b/>\r\n\t\t<c/>\r\n\t</p>");
}

TEST(devinject_xml, TheTwoReaderRules) {
  struct case_s {
    const char* name;
    std::u16string doc;
    xml_rules_e rules;
    std::u16string expect;  // the tree written again; "" for none
  } cases[] = {
      {"last text wins", u"<a>x<b></b>y</a>", xml_rules_e::dom, u"a{y}(b{})"},
      {"text after an end tag is lost", u"<a>x<b></b>y</a>", xml_rules_e::pull, u"a{x}(b{})"},
      {"empty element keeps the next text", u"<a><b/>y</a>", xml_rules_e::pull, u"a{}(b{y})"},
      {"empty element has no text", u"<a><b/>y</a>", xml_rules_e::dom, u"a{y}(b{})"},
      {"late error keeps the tree", u"<a><b k=\"1\"/><c>", xml_rules_e::pull, u"a{}(b{}[k=1]c{})"},
      {"late error gives nothing", u"<a><b k=\"1\"/><c>", xml_rules_e::dom, u""},
      {"early error", u"<a", xml_rules_e::pull, u""},
      {"bad name skipped with its subtree", u"<a><b.c>t<d/></b.c><e/></a>", xml_rules_e::pull, u"a{}(e{})"},
      {"bad name kept empty", u"<a><b.c><d/></b.c></a>", xml_rules_e::dom, u"a{}({}(d{}))"},
      {"qualified names", u"<p:a xmlns:p=\"u\" p:k=\"v\"/>", xml_rules_e::pull, u"p:a{}[p:k=v][xmlns:p=u]"},
      {"comments and instructions", u"<?xml version=\"1.0\"?><!--c--><a><?pi x?><!--d-->t</a>", xml_rules_e::pull,
       u"a{t}"},
      {"CDATA is text", u"<a><![CDATA[<x>]]></a>", xml_rules_e::dom, u"a{<x>}"},
      {"entities", u"<a k=\"&lt;&#65;\">&amp;</a>", xml_rules_e::pull, u"a{&}[k=<A]"},
      {"blank text dropped", u"<a>   </a>", xml_rules_e::pull, u"a{}"},
      {"blank text dropped", u"<a>   </a>", xml_rules_e::dom, u"a{}"},
      {"blank text kept", u"<a xml:space=\"preserve\"> <b> </b></a>", xml_rules_e::dom,
       u"a{ }[xml:space=preserve](b{ })"},
      {"blank text kept on its own element", u"<a xml:space=\"preserve\"> <b> </b></a>", xml_rules_e::pull,
       u"a{ }[xml:space=preserve](b{})"},
      {"no document type", u"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", xml_rules_e::pull, u""},
      {"no document type", u"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", xml_rules_e::dom, u""},
      {"empty", u"", xml_rules_e::pull, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.rules == xml_rules_e::pull ? " (pull)" : " (dom)"));
    tree_c t(parse(c.rules, c.doc));
    if (c.expect.empty()) {
      EXPECT_EQ(t.n, nullptr) << u8(t.n ? shape(t.n) : u"");
      continue;
    }
    ASSERT_NE(t.n, nullptr);
    EXPECT_EQ(shape(t.n), c.expect);
  }
}

TEST(devinject_xml, BlankTextRoundTripsUnderBothRules) {
  two_drives();
  tree_c a(CXXmlNode::CreateNode(u"a"));
  CXXmlNode* s = CXXmlNode::CreateNode(u"s");
  s->Text = u"   ";
  a->AppendChild(s);
  ASSERT_EQ(a->SaveFile(u"C:\\blank.xml"), 0u);
  for (xml_rules_e r : {xml_rules_e::pull, xml_rules_e::dom}) {
    tree_c back(LoadXmlFileWith(r, u"C:\\blank.xml"));
    ASSERT_NE(back.n, nullptr);
    ASSERT_NE(back->FirstChild, nullptr);
    EXPECT_EQ(back->FirstChild->Text, u"   ");
    EXPECT_EQ(back->Text, u"");
  }
}

TEST(devinject_xml, OversizedAndDeepDocumentsAreRefused) {
  two_drives();
  std::string why;
  EXPECT_EQ(LoadXmlFile(u"C:\\missing.xml", &why), nullptr);
  EXPECT_FALSE(why.empty());
  {
    std::ofstream big(host_c("big.xml"), std::ios::binary);
    big << "<a>";
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17; ++i) big << chunk;
    big << "</a>";
  }
  for (xml_rules_e r : {xml_rules_e::pull, xml_rules_e::dom}) {
    EXPECT_EQ(LoadXmlFileWith(r, u"C:\\big.xml", &why), nullptr);
    EXPECT_NE(why.find("16 MiB"), std::string::npos) << why;
  }
  for (int levels : {256, 257, 300}) {
    std::string doc;
    for (int i = 0; i < levels; ++i) doc += "<a>";
    for (int i = 0; i < levels; ++i) doc += "</a>";
    std::ofstream(host_c("deep.xml"), std::ios::binary) << doc;
    for (xml_rules_e r : {xml_rules_e::pull, xml_rules_e::dom}) {
      SCOPED_TRACE(levels);
      tree_c t(LoadXmlFileWith(r, u"C:\\deep.xml", &why));
      if (levels <= xml_max_depth) {
        EXPECT_NE(t.n, nullptr) << why;
      } else {
        EXPECT_EQ(t.n, nullptr);
        EXPECT_NE(why.find("256"), std::string::npos) << why;
      }
    }
  }
}
