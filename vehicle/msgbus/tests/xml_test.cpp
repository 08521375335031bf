/*
 * Checks that bus messages survive the trip between XML text and typed objects, in both directions
 * and at the limits. Text goes through parse() to an IXML object, which a test either casts to its
 * concrete class to read fields or hands to render() to compare the output byte for byte. Other
 * tests fill objects by hand and render them, so parser and renderer are also checked apart.
 * Output that has no format or passes its size bound is expected as an empty string, and unusable
 * input as a null object.
 */
#include <nbus/NodeNetwork.h>
#include <nbus/NodeXML.h>

#include <gtest/gtest.h>
#include <cutils/properties.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The parser is deleted on return while the caller goes on using the result, so a parsed object
// must not depend on the parser that made it.
std::unique_ptr<IXML> parse(const std::string& text) {
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  return std::unique_ptr<IXML>(p->parseXML(text.data(), (int)text.size()));
}

// Takes ownership of the array toXML() returns. The pointer must not be null, because std::string
// cannot be built from one; "no rendering" therefore has to arrive as an empty string.
std::string render(IXML* x) {
  std::unique_ptr<char[]> t(x->toXML());
  return t.get();
}

// Parses, renders and checks the rendering is the text itself.
void roundTrip(const std::string& text, int kind) {
  auto x = parse(text);
  // A failed ASSERT leaves only this helper, so the caller's loop still runs the remaining cases.
  ASSERT_TRUE(x) << text;
  EXPECT_EQ(kind, x->kind);
  EXPECT_EQ(text, render(x.get()));
}

TEST(Xml, RoundTripsPerClass) {
  // The comparison is exact, so each text must have the attribute order, quoting and spacing the
  // renderer produces.
  const struct {
    std::string text;
    int kind;
  } cases[] = {
      {kDecl + "<nodebus type=\"1\" id=\"0\" node=\"node.micom\"/>", XML_NODEBUS},
      {kDecl + "<nodebus type=\"0\" id=\"2\"/>", XML_NODEBUS},
      {kDecl + "<nodebus type=\"0\" id=\"3\" node=\"svc.x\"/>", XML_NODEBUS},
      {kDecl + "<nodebus type=\"1\" id=\"2\" node=\"n\" syncid=\"17\" buffer=\"0x00000011\"/>",
       XML_NODEBUS},
      {kDecl + "<nodebus type=\"2\" id=\"2\" node=\"n\" syncid=\"5\" buffer=\"0x00000005\">"
               "<node>a</node><node>b</node><node>c</node></nodebus>",
       XML_NODEBUS},
      {kDecl + "<event type=\"READY\"/>", XML_EVENT},
      {kDecl + "<event type=\"LOG\" format=\"TXT\" length=\"12\"/>", XML_EVENT},
      {kDecl + "<event type=\"ERROR\" id=\"CMD\"/>", XML_EVENT},
      {kDecl + "<event type=\"TC\" id=\"SYS\" res=\"3\"/>", XML_EVENT},
      {kDecl + "<event type=\"CMD\" res=\"1\"><command type=\"REBOOT\"><arg name=\"a\">1</arg>"
               "</command></event>",
       XML_EVENT},
      {kDecl + "<testcase id=\"4\" repeat=\"2\"><command type=\"SH\"><arg>ls</arg></command>"
               "</testcase>",
       XML_TESTCASE},
  };
  for (const auto& c : cases) roundTrip(c.text, c.kind);

  // Kept out of the table because it does not come back unchanged: time is parsed into its field
  // but not rendered, and toXML() gives a command without the XML declaration, which toFullXML()
  // puts in front.
  auto cmd = parse("<command type=\"KEY\" time=\"9\"><arg name=\"k\">up</arg><arg>x</arg></command>");
  ASSERT_TRUE(cmd);
  auto* c = static_cast<CommandXML*>(cmd.get());
  EXPECT_EQ(13, c->type);
  EXPECT_EQ(9, c->time);
  EXPECT_EQ(2, c->argumentCount);
  EXPECT_EQ("<command type=\"KEY\"><arg name=\"k\">up</arg><arg>x</arg></command>", render(c));
  std::unique_ptr<char[]> full(c->toFullXML());
  EXPECT_EQ(kDecl + render(c), full.get());
}

TEST(Xml, ParsedFieldsAndDefaults) {
  // The stray spaces, the line break and the <other> element are deliberate: values are trimmed,
  // and only <node> children count, so three child elements give a childCount of 2.
  auto x = parse(" <nodebus type=\" 2 \" id=\"2\" node=\"  n1 \" ip=\"10.0.0.1\" port=\"80\">\n"
                 "  <node> a </node> <other>z</other><node>b</node></nodebus>");
  ASSERT_TRUE(x);
  auto* nb = static_cast<NBUSXML*>(x.get());
  EXPECT_EQ(2, nb->type);
  EXPECT_EQ(-1, nb->syncid) << "absent syncid";
  EXPECT_STREQ("n1", nb->node) << "values are trimmed";
  EXPECT_STREQ("10.0.0.1", nb->ip);
  EXPECT_EQ(80, nb->port);
  ASSERT_EQ(2, nb->childCount);
  EXPECT_STREQ("a", nb->nodes()[0]->name);
  EXPECT_STREQ("b", nb->nodes()[1]->name);
  // Assigning x frees the object nb points to, so nb must not be used after this. An explicit
  // syncid of 0 has to stay distinct from the -1 that means absent.
  x = parse("<nodebus type=\"1\" id=\"2\" syncid=\"0\"/>");
  EXPECT_EQ(0, static_cast<NBUSXML*>(x.get())->syncid);

  // Unknown words and a length that is no number do not fail the parse; the fields fall back, with
  // type 9 being the same value a fresh EventXML holds.
  x = parse("<event type=\"NOPE\" format=\"WAV\" length=\"x\"/>");
  ASSERT_TRUE(x);
  auto* e = static_cast<EventXML*>(x.get());
  EXPECT_EQ(9, e->type);
  EXPECT_EQ(0, e->format);
  EXPECT_EQ(0, e->length);
  EXPECT_EQ("", render(e)) << "an event outside the table renders empty";

  x = parse("<testcase id=\"4\" repeat=\"2\"><command type=\"STOP\"/><command type=\"START\"/>"
            "</testcase>");
  auto* tc = static_cast<TestCaseXML*>(x.get());
  EXPECT_EQ(4, tc->id);
  EXPECT_EQ(2, tc->repeat);
  ASSERT_EQ(1, tc->commandCount) << "only the first command";
  EXPECT_EQ(6, tc->commands()[0]->type);

  EventXML fresh;
  EXPECT_EQ(9, fresh.type);
  EXPECT_EQ(2, fresh.id);
  EXPECT_EQ(nullptr, fresh.command);
  fresh.type = 3;
  fresh.format = 1;
  fresh.length = 12;
  EXPECT_EQ(kDecl + "<event type=\"LOG\" format=\"TXT\" length=\"12\"/>", render(&fresh));
}

TEST(Xml, RenderingsWithoutAFormatAreEmpty) {
  // Type 1 does render with id 0 or 2, as the round-trip table shows; it is the pairing with id 3
  // that has no format.
  NBUSXML nb;
  nb.type = 1;
  nb.id = 3;
  EXPECT_EQ("", render(&nb));
  CommandXML none;  // type 22
  EXPECT_EQ("", render(&none));
  EventXML e;
  e.type = 4;
  e.id = 7;  // no word for it
  EXPECT_EQ("", render(&e));
}

TEST(Xml, EscapingSurvivesTheRoundTrip) {
  NBUSXML nb;
  nb.type = 1;
  nb.id = 0;
  nb.setNode("node \"q\" <&> 'x'");
  std::string text = render(&nb);
  EXPECT_EQ(kDecl + "<nodebus type=\"1\" id=\"0\" node=\"node &quot;q&quot; &lt;&amp;&gt; "
                    "&apos;x&apos;\"/>",
            text);
  auto back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_STREQ("node \"q\" <&> 'x'", static_cast<NBUSXML*>(back.get())->node);

  CommandXML c;
  c.type = 17;
  c.addArgument("n\"", "a<b>&c");
  std::string ctext = render(&c);
  EXPECT_EQ("<command type=\"SH\"><arg name=\"n&quot;\">a&lt;b&gt;&amp;c</arg></command>", ctext);
  auto cback = parse(ctext);
  ASSERT_TRUE(cback);
  auto args = static_cast<CommandXML*>(cback.get())->arguments();
  ASSERT_EQ(1u, args.size());
  EXPECT_STREQ("n\"", args[0]->name);
  EXPECT_STREQ("a<b>&c", args[0]->value);
}

// A rendering past its bound is empty and logged, never cut: 1024
// characters, except a node list, which names every node up to the bus's
// message bound.
TEST(Xml, OverlongRenderingIsEmptyAndLogged) {
  hu::test::TempRoot root;
  hu::LogCapture cap;
  auto nodeList = [](int n) {
    auto nb = std::make_unique<NBUSXML>();
    nb->type = 2;
    nb->id = 2;
    nb->setNode("n");
    for (int i = 0; i < n; i++) nb->addNode(("node.number." + std::to_string(i)).c_str());
    return nb;
  };
  // The names and their tags alone take 10 * 26 + 50 * 27 = 1610 characters, so this passes the
  // 1024 bound of the other renderings.
  std::string text = render(nodeList(60).get());
  EXPECT_GT(text.size(), 1024u);
  auto back = parse(text);
  ASSERT_TRUE(back && back->kind == XML_NODEBUS);
  auto nodes = static_cast<NBUSXML*>(back.get())->nodes();
  ASSERT_EQ(60u, nodes.size());
  EXPECT_STREQ("node.number.59", nodes.back()->name);
  EXPECT_EQ(text, render(back.get()));
  // Has to be checked before the limit is lowered, since the next rendering logs this very text.
  EXPECT_FALSE(cap.contains("rendering passes"));

  // Between the two lists that follow: 100 nodes need at least 10 * 26 + 90 * 27 = 2690
  // characters, while 10 nodes fit easily.
  ASSERT_EQ(0, property_set(NBUS_PROP_MAX_MSG_LEN, "2048"));
  EXPECT_EQ("", render(nodeList(100).get())) << "never a cut document";
  EXPECT_TRUE(cap.contains("nodebus rendering passes 2048"));
  EXPECT_NE("", render(nodeList(10).get()));

  CommandXML big;
  big.type = 0;
  // Ten values of 120 characters make 1200, past 1024 even without the tags.
  for (int i = 0; i < 10; i++)
    big.addArgument(("a" + std::to_string(i)).c_str(), std::string(120, 'v').c_str());
  EXPECT_EQ("", render(&big));
  EXPECT_TRUE(cap.contains("command rendering passes 1024"));
}

TEST(Xml, BadInputGivesNull) {
  // The last two would be well-formed nodebus messages, so they pin down that a document with a
  // DOCTYPE is refused, whether it declares an entity or names an external DTD.
  const std::string cases[] = {
      "",
      "<nodebus type=\"1\"",
      "not xml at all",
      "<unknown type=\"1\"/>",
      "<?xml version=\"1.0\"?><!DOCTYPE nodebus [<!ENTITY e \"boom\">]>"
      "<nodebus type=\"1\" id=\"0\" node=\"&e;\"/>",
      "<?xml version=\"1.0\"?><!DOCTYPE nodebus SYSTEM \"http://example.invalid/x.dtd\">"
      "<nodebus type=\"1\" id=\"0\" node=\"n\"/>",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c)) << c;
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  EXPECT_EQ(nullptr, p->parseXML(nullptr, 5));
  EXPECT_EQ(nullptr, p->parseXML("<event type=\"READY\"/>", -1));
}

TEST(Xml, FieldsAreCutToTheirSize) {
  std::string longNode(100, 'n'), longBuf(40, 'b');
  auto x = parse("<nodebus type=\"1\" id=\"2\" node=\"" + longNode + "\" buffer=\"" + longBuf +
                 "\" syncid=\"3\"/>");
  ASSERT_TRUE(x);
  auto* nb = static_cast<NBUSXML*>(x.get());
  EXPECT_EQ(64u, strlen(nb->node));
  EXPECT_EQ(15u, strlen(nb->buffer));
  // Between characters: an argument of 131 bytes in a field of 128.
  std::string e65 = "x";
  // One byte plus 65 two-byte characters is 131. A cut at 128 would split a character, so the text
  // must end at 1 + 63 * 2 = 127.
  for (int i = 0; i < 65; i++) e65 += "\xC3\xA9";
  auto cmd = parse("<command type=\"KEY\"><arg name=\"k\">" + e65 + "</arg></command>");
  ASSERT_TRUE(cmd);
  auto args = static_cast<CommandXML*>(cmd.get())->arguments();
  ASSERT_EQ(1u, args.size());
  EXPECT_EQ(e65.substr(0, 127), args[0]->value);
  // nb is still valid here because x has not been reassigned. The token overwrites the buffer text
  // cut above, padded to eight hex digits.
  nb->setSharedBufferToken(0x1234);
  EXPECT_STREQ("0x00001234", nb->buffer);
  EXPECT_EQ(0x1234u, nb->getSharedBufferToken());
  char marker;
  nb->setSharedBufferAddr(&marker);
  EXPECT_EQ(&marker, nb->getSharedBufferAddr());
}

}  // namespace
