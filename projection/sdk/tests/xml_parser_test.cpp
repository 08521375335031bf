// The SDK's XML reader on documents held in memory.
#include <aap/aap_util.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk_test_util.h"

namespace {

using Reports = std::vector<std::pair<std::string, std::string>>;

// Stores each report in the vector passed as the user pointer, copying path and value so they can
// be compared after the parse has returned. The strlen check pins two rules at once: the value
// handed over is null-terminated, and len counts its bytes without that terminator.
int collect(void* user, const char* path, const char* value, uint32_t len) {
  EXPECT_EQ(strlen(value), len);
  static_cast<Reports*>(user)->emplace_back(path, std::string(value, len));
  return 0;
}

// One row of the table: a document, the status the parse must return and the reports it must make,
// in order. A row may expect both an error and reports, because values met before the failure have
// already been delivered.
struct Case {
  const char* name;
  std::string doc;  // passed whole: its last byte is the terminator
  uint32_t status;
  Reports reports;
  const char* line;  // a log line the case must produce, or null
};

class XmlParser : public sdktest::SdkTest {};

// Since the last byte counts as the terminator, "<a>x</a>" is read as "<a>x</a" and its end tag
// never completes, yet x was reported when that tag began. An end tag is compared over its own
// length, which is how </r> closes an element whose kept name is r version="1".
TEST_F(XmlParser, Documents) {
  // Longer than the 512 bytes a value may have: the row using it expects the first 512 and still
  // status 0, so cutting is not an error.
  const std::string long_value(600, 'v');
  const std::vector<Case> cases = {
      {"trailing newline", "<a>x</a>\n", 0, {{"/a", "x"}}, "Valid <a> close tag"},
      {"no trailing newline", "<a>x</a>", AAP_XML_ERROR_INVALID_TAG, {{"/a", "x"}},
       "End of buffer reached. Invalid Tag"},
      {"leading newline", "\n<a>x</a>\n", AAP_XML_ERROR_INVALID_TAG, {}, "Invalid XML file"},
      {"leading blank", " <a>x</a>\n", AAP_XML_ERROR_INVALID_TAG, {}, "Invalid XML file"},
      {"blank after <", "< a>x</a>\n", AAP_XML_ERROR_INVALID_TAG, {}, "Invalid XML file"},
      {"nested and text after end tag", "<a><b>1</b>2</a>\n", 0, {{"/a/b", "1"}, {"/a", "2"}},
       nullptr},
      {"trimming keeps inner blanks", "<a>\n  two words \n</a>\n", 0, {{"/a", "two words"}}, nullptr},
      {"tab is text", "<a>\tx</a>\n", 0, {{"/a", "\tx"}}, nullptr},
      {"carriage return is text", "<a>x\r</a>\n", 0, {{"/a", "x\r"}}, nullptr},
      {"blank text reports nothing", "<a> \n </a>\n", 0, {}, nullptr},
      {"empty element", "<a><b/>t</a>\n", 0, {{"/a", "t"}}, "Empty tag value"},
      {"end tag longer than start tag", "<a>x</ab>\n", AAP_INVALID_XML_FILE, {{"/a", "x"}},
       "Opening and ending tag mismatch. Expected = </a>"},
      {"end tag is a prefix of start tag", "<ab>x</a>\n", 0, {{"/ab", "x"}}, nullptr},
      {"attribute joins the name", "<r version=\"1\"><v>x</v></r>\n", 0,
       {{"/r version=\"1\"/v", "x"}}, nullptr},
      // A document cut short: text running into its end is no value, and
      // elements left open, or none at all, fail the read.
      {"missing end tag", "<a>v\n", AAP_XML_ERROR_INVALID_TAG, {}, "End of buffer reached. Invalid Tag"},
      {"value cut by the end", "<a><b>1</b><c>250", AAP_XML_ERROR_INVALID_TAG, {{"/a/b", "1"}},
       "End of buffer reached. Invalid Tag"},
      {"only the last end tags missing", "<a><b>1</b>\n", AAP_XML_ERROR_INVALID_TAG, {{"/a/b", "1"}},
       "End of buffer reached. Invalid Tag"},
      {"cut before the next tag", "<a><b>1</b>2<", AAP_XML_ERROR_INVALID_TAG, {{"/a/b", "1"}},
       "End of buffer reached. Invalid Tag"},
      {"text after the root runs to the end", "<a>x</a>tail\n", 0, {{"/a", "x"}}, nullptr},
      {"no element at all", "\n", AAP_XML_ERROR_INVALID_TAG, {}, "End of buffer reached. Invalid Tag"},
      {"cut after the prolog", "<?xml version=\"1.0\"?>\n", AAP_XML_ERROR_INVALID_TAG, {},
       "End of buffer reached. Invalid Tag"},
      {"cut after a comment", "<!-- c -->\n", AAP_XML_ERROR_INVALID_TAG, {}, "End of buffer reached. Invalid Tag"},
      {"empty root element", "<a/>\n", 0, {}, "Empty tag value"},
      {"end tag without start", "</a>\n", AAP_INVALID_XML_FILE, {}, "No tags were in the list"},
      {"doctype refused", "<!DOCTYPE a>\n<a>x</a>\n", AAP_XML_ERROR_INVALID_TAG, {},
       "Invalid Comment"},
      {"comment skipped", "<a><!-- a > b -->x</a>\n", 0, {{"/a", "x"}}, "Found Comment"},
      {"prolog skipped", "<?xml version=\"1.0\"?>\n<a>x</a>\n", 0, {{"/a", "x"}}, "Found prolog info"},
      {"prolog without ?", "<?xml version=\"1.0\">\n<a>x</a>\n", AAP_XML_ERROR_INVALID_TAG, {},
       "Invalid Prolog"},
      {"text outside elements", "<?p?>top<a>x</a>\n", 0, {{"", "top"}, {"/a", "x"}}, nullptr},
      {"value cut to 512", "<a>" + long_value + "</a>\n", 0, {{"/a", long_value.substr(0, 512)}},
       nullptr},
      {"unclosed start tag", "<a>x</a><b\n", AAP_XML_ERROR_INVALID_TAG, {{"/a", "x"}},
       "End of buffer reached. Invalid Tag"},
  };
  for (const Case& c : cases) {
    // Without this, a line logged by an earlier row could satisfy the checks of this one.
    log.clear();
    Reports got;
    uint32_t rc = aap_util_xml_parse(c.doc.data(), (uint32_t)c.doc.size(), collect, &got);
    EXPECT_EQ(rc, c.status) << c.name;
    EXPECT_EQ(got, c.reports) << c.name;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line, "AAP_XML")) << c.name << ": " << c.line;
    }
    // Rows with this status need the general line as well as the specific one they name.
    if (rc == AAP_XML_ERROR_INVALID_TAG) {
      EXPECT_TRUE(log.contains("Invalid tag", "AAP_XML")) << c.name;
    }
  }
}

// The first document closes the 300-character name with 255 characters, equal to what was kept,
// and succeeds. The second closes it with all 300 and is refused.
TEST_F(XmlParser, LongNamesAreCutAndStillClose) {
  // A 300-character name is kept as its first 255; the full end tag no
  // longer matches the cut name.
  std::string name(300, 'n');
  std::string doc = "<" + name + ">x</" + name.substr(0, 255) + ">\n";
  Reports got;
  EXPECT_EQ(aap_util_xml_parse(doc.data(), (uint32_t)doc.size(), collect, &got), 0u);
  // Stops the test here if nothing was reported, since the next line reads the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "/" + name.substr(0, 255));
  doc = "<" + name + ">x</" + name + ">\n";
  EXPECT_EQ(aap_util_xml_parse(doc.data(), (uint32_t)doc.size(), collect, &got), AAP_INVALID_XML_FILE);
}

// The path would need 4 bytes for "/top" plus 11 times 256, or 2820 in all. Leaving the value out
// does not fail the parse, and the open elements are still tracked, so all eleven end tags match.
TEST_F(XmlParser, PathTooDeepIsSkippedAndParsingGoesOn) {
  // Eleven open names of 255 characters need more than the 2560-byte path
  // buffer: the deep value is not reported, the shallow ones are.
  std::string name(255, 'd');
  // The text a is reported when the first deep tag begins, and b when </top> does, by which time
  // the path has shrunk back to "/top".
  std::string doc = "<top>a";
  for (int i = 0; i < 11; i++) doc += "<" + name + ">";
  doc += "deep";
  for (int i = 0; i < 11; i++) doc += "</" + name + ">";
  doc += "b</top>\n";
  Reports got;
  EXPECT_EQ(aap_util_xml_parse(doc.data(), (uint32_t)doc.size(), collect, &got), 0u);
  EXPECT_EQ(got, (Reports{{"/top", "a"}, {"/top", "b"}}));
  EXPECT_TRUE(log.contains("Value not reported", "AAP_XML"));
}

TEST_F(XmlParser, BadArguments) {
  Reports got;
  std::string big(AAP_XML_MAX_DOC_LEN + 1, ' ');
  std::string ok(AAP_XML_MAX_DOC_LEN, '\n');
  // Nine characters replace nine, so the size stays exactly at the limit; the newlines that follow
  // are blank text after the root.
  ok.replace(0, 9, "<a>x</a>\n");
  EXPECT_EQ(aap_util_xml_parse(nullptr, 5, collect, &got), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(aap_util_xml_parse("<a/>\n", 0, collect, &got), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(aap_util_xml_parse("<a/>\n", 5, nullptr, &got), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(aap_util_xml_parse(big.data(), (uint32_t)big.size(), collect, &got), AAP_ERR_INVALID_PARAMS);
  // One line for each of the four refused calls; the log is not cleared between them.
  EXPECT_EQ(log.find("Invalid input argument", "AAP_XML").size(), 4u);
  // Exactly at the limit is accepted.
  EXPECT_EQ(aap_util_xml_parse(ok.data(), (uint32_t)ok.size(), collect, &got), 0u);
  // The same vector served every call, so this also proves that the refused ones reported nothing.
  EXPECT_EQ(got, (Reports{{"/a", "x"}}));
}

}  // namespace
