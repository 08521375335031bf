// SDK list, bounded copy and code names.
#include <aap/aap_transport.h>
#include <aap/aap_util.h>
#include <aap/cc_core_controller.h>
#include <omra_osal_status.h>
#include <hu/headermacros.h>
#include <proj/status.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_util.h"

namespace {

// Elements match by address, not by value, so a key finds only the very object that was added. A
// nonzero result means a match.
int equals(void* element, void* key) { return element == key; }

int g_freed = 0;
// Counts the call and clears the slot it is given. It releases no memory, because the elements are
// ints inside the fixture. The counter is shared by all tests, so each test that reads it sets it
// to zero first.
void free_counted(void** slot) {
  g_freed++;
  *slot = nullptr;
}

class ListTest : public sdktest::SdkTest {
 protected:
  void SetUp() override { ASSERT_EQ(aap_list_init(&list), 0u); }
  // A test may already have released the list, which leaves the pointer null, hence the check. The
  // null free function leaves the elements alone, since the fixture owns them.
  void TearDown() override {
    if (list) {
      EXPECT_EQ(aap_list_dinit(&list, nullptr), 0u);
    }
  }
  // The elements head to tail, checking the links both ways.
  std::vector<void*> contents() {
    std::vector<void*> out;
    // Starting from null makes the first comparison demand that the head has no predecessor. After
    // the walk the same variable holds the last node, or null for an empty list, which is what the
    // tail must equal.
    AAP_LIST_NODE* prev = nullptr;
    for (AAP_LIST_NODE* n = list->head; n; n = n->next) {
      EXPECT_EQ(n->prev, prev);
      out.push_back(n->node_data);
      prev = n;
    }
    EXPECT_EQ(list->tail, prev);
    EXPECT_EQ(list->count, out.size());
    return out;
  }
  AAP_LIST* list = nullptr;
  int a = 1, b = 2, c = 3;
};

TEST_F(ListTest, EndsAndOrder) {
  ASSERT_EQ(aap_list_add_at_end(list, &a), 0u);
  ASSERT_EQ(aap_list_add_at_beggining(list, &b), 0u);
  EXPECT_EQ(contents(), (std::vector<void*>{&b, &a}));
  void* out = nullptr;
  // The list is b, a at this point, so taking from the end yields a first and then b. The second
  // removal takes the only node and must reset both ends as well as the count.
  ASSERT_EQ(aap_list_remove_from_end(list, &out), 0u);
  EXPECT_EQ(out, &a);
  ASSERT_EQ(aap_list_remove_from_end(list, &out), 0u);
  EXPECT_EQ(out, &b);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->count, 0u);

  // Empty: both removals refuse and leave the out element alone.
  out = &c;
  // The out pointer was preset to c, which is never added in this test, so any write by a refused
  // removal would show.
  EXPECT_EQ(aap_list_remove_from_beggining(list, &out), AAP_LIST_EMPTY);
  EXPECT_EQ(aap_list_remove_from_end(list, &out), AAP_LIST_EMPTY);
  EXPECT_EQ(out, &c);

  // Filling the list again after it ran empty shows that the last removal left it usable. With a
  // taken from the front, b is the only node and must serve as both head and tail.
  ASSERT_EQ(aap_list_add_at_end(list, &a), 0u);
  ASSERT_EQ(aap_list_add_at_end(list, &b), 0u);
  ASSERT_EQ(aap_list_remove_from_beggining(list, &out), 0u);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(contents(), (std::vector<void*>{&b}));
  uint32_t size = 0;
  EXPECT_EQ(aap_list_get_size(list, &size), 0u);
  EXPECT_EQ(size, 1u);
}

TEST_F(ListTest, SearchAndRemoveByKey) {
  // Preset to a non-null value so that the null seen after the search proves the search wrote it.
  // Searching an empty list succeeds with a null result, whereas removing from one reports
  // AAP_LIST_EMPTY.
  void* found = &c;
  EXPECT_EQ(aap_list_search_data(list, equals, &a, &found), 0u);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(aap_list_remove_data(list, equals, &a, nullptr), AAP_LIST_EMPTY);

  for (int* p : {&a, &b, &c}) ASSERT_EQ(aap_list_add_at_end(list, p), 0u);
  EXPECT_EQ(aap_list_search_data(list, equals, &b, &found), 0u);
  EXPECT_EQ(found, &b);

  int other = 9;
  // A key that is missing from a filled list gives AAP_FAILURE, distinct from the empty-list code,
  // and the nodes stay as they were.
  EXPECT_EQ(aap_list_remove_data(list, equals, &other, nullptr), AAP_FAILURE);
  EXPECT_EQ(contents(), (std::vector<void*>{&a, &b, &c}));

  // Middle, tail and head each unlink cleanly; the free function sees each.
  g_freed = 0;
  // The order picks the position: b is the middle of a, b, c, then c is the tail of a, c, and
  // finally a is the only node left.
  EXPECT_EQ(aap_list_remove_data(list, equals, &b, free_counted), 0u);
  EXPECT_EQ(contents(), (std::vector<void*>{&a, &c}));
  EXPECT_EQ(aap_list_remove_data(list, equals, &c, free_counted), 0u);
  EXPECT_EQ(contents(), (std::vector<void*>{&a}));
  EXPECT_EQ(aap_list_remove_data(list, equals, &a, free_counted), 0u);
  EXPECT_EQ(contents(), (std::vector<void*>{}));
  EXPECT_EQ(g_freed, 3);
}

TEST_F(ListTest, DinitReleasesNonNullElementsOnly) {
  ASSERT_EQ(aap_list_add_at_end(list, &a), 0u);
  // A null element is accepted and takes a node of its own. Release skips it, so three nodes lead
  // to two calls of the free function.
  ASSERT_EQ(aap_list_add_at_end(list, nullptr), 0u);
  ASSERT_EQ(aap_list_add_at_end(list, &b), 0u);
  g_freed = 0;
  EXPECT_EQ(aap_list_dinit(&list, free_counted), 0u);
  // Release also nulls the caller's pointer, which TearDown relies on to avoid a second release.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(g_freed, 2);
}

TEST_F(ListTest, BadArguments) {
  struct Case {
    uint32_t rc;
    const char* line;
  };
  void* out = nullptr;
  uint32_t size;
  // The calls run while this table is being built, so every return code and log line already
  // exists when the loop starts. The refused release in the last row leaves the fixture's list in
  // place for TearDown.
  const std::vector<Case> cases = {
      {aap_list_init(nullptr), "Invalid pointer argument"},
      {aap_list_add_at_end(nullptr, &a), "Invalid pointer argument"},
      {aap_list_get_size(nullptr, &size), "Invalid list pointer"},
      {aap_list_get_size(list, nullptr), "Invalid pointer for size argument"},
      {aap_list_search_data(list, nullptr, &a, &out), "Invalid compare function pointer"},
      {aap_list_search_data(list, equals, nullptr, &out), "Invalid Given data pointer"},
      {aap_list_search_data(list, equals, &a, nullptr), "Invalid pointer for found data argument"},
      {aap_list_remove_data(list, equals, nullptr, nullptr), "Invalid Given data pointer"},
      {aap_list_remove_from_beggining(list, nullptr), "Invalid node pointer argument"},
      {aap_list_dinit(nullptr, nullptr), "Invalid pointer argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, AAP_ERR_INVALID_PARAMS) << c.line;
    EXPECT_TRUE(log.contains(c.line, "AAP_LIST")) << c.line;
  }
}

TEST(BufferCopy, Cases) {
  struct Case {
    const char* name;
    uint32_t src_len;
    uint32_t dst_size;
    // With 1, a source that does not fit is rejected whole; the rows with 0 and 2 cut it instead.
    // Not fitting means a length equal to or above the destination size, since one byte goes to
    // the terminator: 9 into 10 fits, 10 into 10 does not.
    uint8_t refuse;
    uint32_t result;
    bool warned;
    bool refused_line;
  };
  const Case cases[] = {
      {"fits", 9, 10, 1, 9, false, false},
      {"equal refused", 10, 10, 1, 0, true, true},
      {"equal cut", 10, 10, 0, 9, true, false},
      {"longer cut, flag 2", 15, 10, 2, 9, true, false},
      {"empty source", 0, 10, 0, 0, false, false},
      // No room even for the terminator: nothing is written.
      {"zero-size destination", 0, 0, 0, 0, true, false},
  };
  const char src[] = "0123456789ABCDEF";
  for (const Case& c : cases) {
    // A fresh capture for each row keeps a warning from an earlier row out of the checks that
    // expect none.
    hu::LogCapture log;
    // The largest result is 9, which puts the terminator at index 9 and the untouched marker at
    // index 10, so 12 bytes cover every index read below.
    char dst[12];
    memset(dst, '#', sizeof dst);
    uint32_t n = aap_util_buffer_copy(dst, src, c.src_len, c.dst_size, c.refuse);
    EXPECT_EQ(n, c.result) << c.name;
    if (n > 0) {
      EXPECT_EQ(std::string(dst, n), std::string(src, n)) << c.name;
      EXPECT_EQ(dst[n], '\0') << c.name;
      EXPECT_EQ(dst[n + 1], '#') << c.name;
    } else {
      // A result of 0 means not even a terminator was written, also for an empty source with room
      // to spare. The destination then still holds its old bytes.
      EXPECT_EQ(dst[0], '#') << c.name;
    }
    std::string warn = "Got more length " + std::to_string(c.src_len) + " than expected " +
                       std::to_string(c.dst_size);
    EXPECT_EQ(log.contains(warn, "AAP_BUFF"), c.warned) << c.name;
    EXPECT_EQ(log.contains("Not copying data", "AAP_BUFF"), c.refused_line) << c.name;
  }
  hu::LogCapture log;
  char dst[4];
  EXPECT_EQ(aap_util_buffer_copy(dst, nullptr, 3, 4, 0), 0u);
  EXPECT_EQ(aap_util_buffer_copy(nullptr, "abc", 3, 4, 0), 0u);
  // Each null pointer is refused with its own log line, hence two.
  EXPECT_EQ(log.find("Invalid parameters", "AAP_BUFF").size(), 2u);
}

// Texts of 254 to 258 bytes whose last character takes 2, 3 or 4 bytes, cut
// to a 256-byte field: never inside a character.
TEST(BufferCopy, CutsOnAWholeCharacter) {
  const std::string endings[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"};
  for (const std::string& end : endings) {
    for (size_t len = 254; len <= 258; len++) {
      SCOPED_TRACE(testing::Message() << len << " bytes ending in a " << end.size() << "-byte character");
      const std::string text = std::string(len - end.size(), 'a') + end;
      // The field holds 255 bytes and a terminator. A longer text loses its whole last character:
      // 256 bytes ending in a 3-byte one keep 253. The cap matters when that character lies
      // entirely past the limit: 258 bytes ending in a 2-byte one leave 256 plain letters, of
      // which 255 fit.
      const size_t want = len <= 255 ? len : std::min<size_t>(len - end.size(), 255);
      char field[256];
      memset(field, '#', sizeof field);
      EXPECT_EQ(aap_util_buffer_copy(field, text.data(), static_cast<uint32_t>(len), sizeof field, 0), want);
      EXPECT_EQ(std::string(field, want), text.substr(0, want));
      EXPECT_EQ(field[want], '\0');
      // A full field without its NUL ends the same way.
      char full[256];
      // From 256 bytes on, the array is filled to its last byte with no terminator, so
      // aap_util_text_end has to make room for one. With 257 bytes ending in a 4-byte character,
      // 253 letters and three stray bytes go in, and the text ends at 253.
      memcpy(full, text.data(), std::min(len, sizeof full));
      if (len < sizeof full) full[len] = '\0';
      EXPECT_EQ(aap_util_text_end(full, sizeof full), want);
      EXPECT_EQ(std::string(full), text.substr(0, want));
    }
  }
  // Bytes that are not UTF-8 are cut at the field's last byte, as before.
  const std::string latin(300, '\xE9');
  char field[256];
  // The byte E9 would open a 3-byte character in UTF-8, but another E9 follows instead of a
  // continuation byte. No character is split here, so nothing is given back and all 255 bytes are
  // kept.
  EXPECT_EQ(aap_util_buffer_copy(field, latin.data(), 300, sizeof field, 0), 255u);
}

// The phone's texts into fixed fields: valid UTF-8 out whatever came in,
// cut between characters to fit the field less its NUL.
TEST(TextCopy, RepairsAndCutsBetweenCharacters) {
  // The UTF-8 form of the replacement character U+FFFD. It takes three bytes, so repairing a
  // single bad byte makes the text longer.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // A std::string carries its own length, which lets one row hold a NUL in the middle.
    std::string in;
    // The size counts the terminator, so 6 leaves five bytes of text and 1 leaves none. That is
    // why "abc" plus one bad byte stays "abc" at size 6: the replacement would need six bytes.
    uint32_t size;
    // Each bad byte gets its own replacement, so the three bytes of an encoded surrogate give
    // three, and in the broken pair only C3 is replaced while the byte 28 survives as a
    // parenthesis. A sequence cut off at the end of the input is dropped without a replacement.
    std::string out;
  } cases[] = {
      {"valid", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", 32, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"broken pair", "Bad \xC3\x28 end", 32, "Bad " + r + "( end"},
      {"encoded surrogate", "a\xED\xA0\x80" "b", 32, "a" + r + r + r + "b"},
      {"overlong", "a\xC0\xAF\xE0\x80\xAF" "b", 32, "a" + r + r + r + r + r + "b"},
      {"past U+10FFFF", "a\xF4\x90\x80\x80", 32, "a" + r + r + r + r},
      {"stray bytes", "\xFF\x80" "a", 32, r + r + "a"},
      {"cut short by the sender", "QQQ\xE2\x82", 32, "QQQ"},
      {"embedded NUL, which ends nothing", std::string("a\0b", 3), 32, "a" + r + "b"},
      {"fits exactly", "abc\xC3\xA9", 6, "abc\xC3\xA9"},
      {"cut inside a 2-byte character", "abcd\xC3\xA9", 6, "abcd"},
      {"cut inside a 3-byte character", "abc\xE2\x82\xAC", 6, "abc"},
      {"cut after one byte of a 3-byte character", "abcd\xE2\x82\xAC", 6, "abcd"},
      {"cut inside a 4-byte character", "ab\xF0\x9F\x8E\xB5", 6, "ab"},
      {"cut inside a replacement", "abc\xFF", 6, "abc"},
      {"no room", "abc", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char field[40];
    memset(field, '#', sizeof field);
    const uint32_t n = aap_util_text_copy(field, c.in.data(), static_cast<uint32_t>(c.in.size()), c.size);
    EXPECT_EQ(std::string(field, n), c.out);
    EXPECT_EQ(field[n], '\0');
    // The first byte past the stated size must keep its marker. The array has 40 bytes and the
    // largest size is 32, so this index is always inside it.
    EXPECT_EQ(field[c.size], '#');
    // The same text in a field of its own, NUL-ended where it fits.
    if (c.in.find('\0') != std::string::npos) continue;
    // Here the end is found from the bytes themselves, so a row with an inner NUL was skipped
    // above. The zero fill terminates the shorter inputs; those that reach the field size have no
    // terminator at all.
    memset(field, 0, sizeof field);
    memcpy(field, c.in.data(), std::min<size_t>(c.in.size(), c.size));
    const uint32_t m = aap_util_text_end(field, c.size);
    EXPECT_EQ(std::string(field, m), c.out);
    // The repair happens in place and everything after the text is cleared. With three letters and
    // a 3-byte character in a field of 6, the text ends at 3 and bytes 3 to 5 become zero.
    for (uint32_t i = m; i < c.size; i++) EXPECT_EQ(field[i], '\0') << i;
  }
}

TEST(CodeNames, Tables) {
  struct Case {
    char* (*fn)(uint32_t);
    // Unknown codes are answered in two ways: the stream functions return a WRONG_ text, while the
    // event, request and session functions return an empty text and log the code in upper-case
    // hex, so 23 appears as 0X17.
    uint32_t code;
    const char* name;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {get_stream_req, 0x808, "AAP_NAVIGATION_STREAM_FOCUS_REQ_LOSS", nullptr},
      {get_stream_req, 0x809, "WRONG_STREAM_REQUEST", nullptr},
      {get_stream_state, 0x90B, "AAP_NAVIGATION_STATE_NATIVE", nullptr},
      {get_stream_state, 0x90C, "WRONG_STREAM_STATE", nullptr},
      {get_stream_type, 0xA03, "AAP_AUDIO_STREAM_MEDIA", nullptr},
      {get_stream_type, 0xA09, "WRONG_STREAM_TYPE", nullptr},
      {get_comm_event_type, 18, "E_AAP_BATTERY_STATUS_CB", nullptr},
      {get_comm_event_type, 22, "E_AAP_EVENT_BUGREPORT_REQ", nullptr},
      {get_comm_event_type, 23, "", "This event type is not added here 0X17"},
      {get_comm_req_type, 0x201A, "E_AAP_REQ_UPDATE_TOUCHPAD_SENS", nullptr},
      {get_comm_req_type, 0x2000, "E_AAP_REQ_CREATE_SESSION", nullptr},
      {get_comm_req_type, 0x201B, "", "This req type is not added here 0X201B"},
      {get_session_state, 0x302, "AAP_SESSION_STATE_CONNECTED", nullptr},
      {get_session_state, 0x303, "", "This session state is not added here 0X303"},
  };
  for (const Case& c : cases) {
    hu::LogCapture log;
    // A previous long name must not show through an empty result.
    c.fn(c.fn == get_comm_req_type ? 0x2012 : 0);
    // The returned text lasts only until this thread's next call of the same function, so it is
    // compared before the loop goes on.
    const char* name = c.fn(c.code);
    EXPECT_STREQ(name, c.name) << c.code;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning, "LOG_PRINT")) << c.warning;
    }
  }
}

TEST(CodeNames, EachThreadKeepsItsOwnText) {
  const char* mine = get_stream_type(AAP_STREAM_VIDEO);
  // The other thread's text is copied into a string while that thread still runs, because its own
  // buffer need not outlive it. The join comes before the read, so the two threads never touch the
  // string at once.
  std::string other;
  std::thread t([&] { other = get_stream_type(AAP_AUDIO_STREAM_VOICE); });
  t.join();
  EXPECT_STREQ(mine, "AAP_STREAM_VIDEO");
  EXPECT_EQ(other, "AAP_AUDIO_STREAM_VOICE");
  // Within one thread the next call replaces the text.
  get_stream_type(AAP_STREAM_NONE);
  // The pointer was not reassigned, yet it now reads the newer name. A caller that needs to keep a
  // name has to copy it.
  EXPECT_STREQ(mine, "AAP_STREAM_NONE");
}

}  // namespace

// Every code of the four vocabularies has its name; other values say so.
TEST(CodeNames, EachVocabularyNamesItsCodes) {
  // One function names the error, general and transport codes alike. An unlisted value gives a
  // fixed text, not null, and that text differs between vocabularies.
  EXPECT_STREQ(aap_err_name(AAP_ERR_NO_MEMORY), "AAP_ERR_NO_MEMORY");
  EXPECT_STREQ(aap_err_name(AAP_ERR_TOO_MANY_DEVICES), "AAP_ERR_TOO_MANY_DEVICES");
  EXPECT_STREQ(aap_err_name(AAP_SUCCESS), "AAP_SUCCESS");
  EXPECT_STREQ(aap_err_name(AAP_FAILURE), "AAP_FAILURE");
  EXPECT_STREQ(aap_err_name(AAP_TRANS_NOT_AOA), "AAP_TRANS_NOT_AOA");
  EXPECT_STREQ(aap_err_name(AAP_TRANS_NO_TCP_CONNECTION), "AAP_TRANS_NO_TCP_CONNECTION");
  EXPECT_STREQ(aap_err_name(0x1FF), "unknown status");
  EXPECT_STREQ(cc_err_name(CC_ERR_PING_TIMEOUT), "CC_ERR_PING_TIMEOUT");
  EXPECT_STREQ(cc_err_name(CC_WARN_POOR_CONNECTION), "CC_WARN_POOR_CONNECTION");
  EXPECT_STREQ(cc_err_name(7), "unknown code");
  EXPECT_STREQ(proj::status_name(proj::STATUS_FRAMING_ERROR), "STATUS_FRAMING_ERROR");
  EXPECT_STREQ(proj::status_name(proj::STATUS_SUCCESS), "STATUS_SUCCESS");
  EXPECT_STREQ(proj::status_name(-1000), "unknown status");
  EXPECT_STREQ(omra_status_name(OMRA_SEM_TIMEOUT), "OMRA_SEM_TIMEOUT");
  EXPECT_STREQ(omra_status_name(OMRA_SUCCESS), "OMRA_SUCCESS");
  EXPECT_STREQ(omra_status_name(0x1234), "unknown result");
}

// The status and result codes are macros of C headers, which no switch can
// check at build time: each macro of those blocks must have its own name.
TEST(CodeNames, EveryMacroOfTheHeadersHasItsName) {
  struct Vocabulary {
    const char* header;
    const char* block;
    // A floor on the number of macros found. Without it, a block that yielded nothing would let
    // the loop below pass with no check made.
    size_t at_least;
    // Lambdas without captures convert to this one pointer type, and each casts the parsed number
    // to the parameter type its own function takes.
    const char* (*name)(int64_t);
  };
  const Vocabulary vocabularies[] = {
      {PROJ_SOURCE_DIR "/sdk/include/aap/aap_types.h", "-- statuses */", 17,
       [](int64_t v) { return aap_err_name(static_cast<uint32_t>(v)); }},
      {PROJ_SOURCE_DIR "/osal/include/omra_osal.h", "Result codes of the whole layer", 27,
       [](int64_t v) { return omra_status_name(static_cast<OMRA_Status>(v)); }},
  };
  for (const Vocabulary& voc : vocabularies) {
    SCOPED_TRACE(voc.header);
    const std::vector<hu::test::HeaderMacro> macros = hu::test::header_macro_block(voc.header, voc.block);
    EXPECT_GE(macros.size(), voc.at_least);
    for (const hu::test::HeaderMacro& m : macros) {
      // An assertion and not an expectation, because the next statement dereferences the optional
      // value.
      ASSERT_TRUE(m.value.has_value()) << m.name << " (line " << m.line << ") is not one number";
      // The name must match the macro's spelling exactly. Two macros of one block with the same
      // number would therefore fail too, since a value has only one name.
      EXPECT_STREQ(voc.name(*m.value), m.name.c_str()) << "line " << m.line;
    }
  }
}
