// Phonebook access client task end to end: the test IPC client sends class
// 0x0538 requests, the kit records what the task asks of it and the test
// plays the kit's events.
#include <atomic>
#include <mutex>

#include "pac_fixture.h"

namespace pactest {
namespace {

using namespace std::string_literals;

class PacTest : public PacFixture {};

// The result depends on supplier and code together: 0x0024 with 22 gives 767, 0x000C with 2 and
// 0x000A with 0x1004 give 511, and the other failures give 255. Code 0 is no success by itself,
// since suppliers 0x0000 and 0x0099 turn it into 255.
TEST_F(PacTest, ConnectResultMapping) {
  struct Case {
    uint16_t supplier, code, result;
  };
  const Case cases[] = {
      {0x000D, 0x20, 0},    {0x000D, 0x4C, 0},  {0x000D, 0x21, 255}, {0x0024, 0, 0},
      {0x0024, 22, 767},    {0x0024, 1, 255},   {0x000C, 0, 0},      {0x000C, 2, 511},
      {0x000C, 3, 255},     {0x0021, 0, 0},     {0x0021, 5, 255},    {0x000A, 0, 0},
      {0x000A, 0x1004, 511}, {0x000A, 7, 255},  {0x0000, 0, 255},    {0x0099, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "supplier 0x" << c.supplier << " code 0x"
                                    << c.code);
    ovk::test::KitRequestsClear();
    Connect(9);
    Sync();
    auto kit = KitOf(0x0000);
    ASSERT_EQ(1u, kit.size());
    auto k = kit[0].as<OvkBtPacPrim0000>();
    EXPECT_EQ(PacQueue(), k.queue);
    EXPECT_EQ(10212u, k.maxPacket);
    EXPECT_EQ(Phone().lap, k.addr.lap);
    EXPECT_EQ(9, k.value);
    EXPECT_EQ(1, k.r3);
    ConnectConfirm(c.code, c.supplier, 0xFF);
    auto a = ExpectAs<PacMsg8000>(0x8000);
    ASSERT_TRUE(a);
    EXPECT_EQ(c.result, a->result);
    // Only bits 0 and 1 of the supported repositories, and only on success.
    EXPECT_EQ(c.result ? 0 : 3, a->a);
    // A failed connect leaves the task idle for the next row. A successful one has to be taken
    // down first, because a connect while connected is answered at once and puts no 0x0000 request
    // to the kit.
    if (c.result == 0) {
      Disconnected(8, 0);
      auto d = ExpectAs<PacMsg8002>(0x8002);
      ASSERT_TRUE(d);
      EXPECT_EQ(1, d->result);  // code 8 from supplier 0
    }
  }
}

TEST_F(PacTest, RequestsInWrongStatesFail) {
  struct Case {
    uint16_t request, answer;
    int result;  // -1: the answer has no result to check
  };
  // Not connected: every pull, continue and abort fails; disconnect is answered 0.
  const Case idle[] = {{0x0003, 0x8004, 255}, {0x0004, 0x8004, 255}, {0x0005, 0x8006, 255},
                       {0x0006, 0x8006, 255}, {0x0007, 0x8008, 255}, {0x0008, 0x8008, 255},
                       {0x0009, 0x8009, 255}, {0x0002, 0x8002, 0}};
  // Chooses the record by request type and decodes by answer type, as several answers share one
  // layout: 0x8006 is read as PacMsg8000, and 0x8002, 0x8008 and 0x8009 as PacMsg8002. An answer
  // type without a branch would leave -1.
  auto run = [this](const Case& c) {
    SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
    if (c.request == 0x0003) PullBook(0);
    else if (c.request == 0x0005) PullList(0);
    else if (c.request == 0x0007) PullCard(0, "1");
    else Plain(c.request);
    auto f = Expect(c.answer);
    ASSERT_TRUE(f);
    int result = -1;
    if (c.answer == 0x8004) result = Decode<PacMsg8004>(*f)->result;
    if (c.answer == 0x8006) result = Decode<PacMsg8000>(*f)->result;
    if (c.answer == 0x8008 || c.answer == 0x8009 || c.answer == 0x8002)
      result = Decode<PacMsg8002>(*f)->result;
    EXPECT_EQ(c.result, result);
  };
  for (const auto& c : idle) run(c);
  Sync();
  // Refusing is the task's own work: after eight answers the kit has still been asked for nothing,
  // not even for the disconnect that got result 0.
  EXPECT_TRUE(KitTypes().empty());

  Connected();
  const Case connected[] = {{0x0004, 0x8004, 255}, {0x0006, 0x8006, 255},
                            {0x0008, 0x8008, 255}, {0x0009, 0x8009, 255},
                            {0x0003, 0x8004, -1},  // index above 10 below
                            };
  for (const auto& c : connected) {
    // This row stands for three pulls with a folder index out of range, so it bypasses run. Index
    // 10 is still taken by other tests here, while 11 and 12 are refused.
    if (c.request == 0x0003) {
      PullBook(11);
      auto f = ExpectAs<PacMsg8004>(0x8004);
      ASSERT_TRUE(f);
      EXPECT_EQ(255, f->result);
      PullList(11);
      auto l = ExpectAs<PacMsg8000>(0x8006);
      ASSERT_TRUE(l);
      EXPECT_EQ(255, l->result);
      PullCard(12, "1");
      auto v = ExpectAs<PacMsg8002>(0x8008);
      ASSERT_TRUE(v);
      EXPECT_EQ(255, v->result);
      continue;
    }
    run(c);
  }
  // A second connect while connected answers success and changes nothing.
  Connect();
  auto a = ExpectAs<PacMsg8000>(0x8000);
  ASSERT_TRUE(a);
  EXPECT_EQ(0, a->result);
  Sync();
  EXPECT_TRUE(KitTypes().empty());

  // While disconnecting a connect fails.
  Plain(0x0002);
  // No 0x800C event is injected after this, which keeps the task disconnecting while the next
  // connect arrives.
  Sync();
  EXPECT_EQ(std::vector<uint16_t>{0x000C}, KitTypes());
  Connect();
  auto b = ExpectAs<PacMsg8000>(0x8000);
  ASSERT_TRUE(b);
  EXPECT_EQ(255, b->result);
}

TEST_F(PacTest, SetFilterAcceptedInEveryState) {
  // The eight bytes count up from the seed, so 0x30 gives 0x30 to 0x37 and the first and last byte
  // show which filter a pull took. An empty Sync also proves that setting the filter brings no
  // frame but its own 0x800A.
  auto filterIn = [this](uint8_t seed) {
    for (int i = 0; i < 8; i++) filter_[i] = (uint8_t)(seed + i);
    format_ = 1;
    EXPECT_TRUE(Sync().empty());  // the sync request itself sets the filter
  };
  filterIn(0x10);  // not connected
  Connect();
  filterIn(0x20);  // connecting
  ConnectConfirm(0, 0x0021);
  ASSERT_TRUE(Expect(0x8000));
  filterIn(0x30);  // connected
  PullBook(5, 20, 4);
  filterIn(0x40);  // pulling: the pull took the filter of its time
  auto pulls = KitOf(0x0002);
  ASSERT_EQ(1u, pulls.size());
  auto p = pulls[0].as<OvkBtPacPrim0002>();
  EXPECT_EQ(0x30, p.filter[0]);
  EXPECT_EQ(0x37, p.filter[7]);
  EXPECT_EQ(1, p.format);
  Plain(0x0009);
  filterIn(0x50);  // aborting
}

TEST_F(PacTest, PhonebookOfSimCardPulledWithoutFolderSteps) {
  Connected();
  PullBook(5, 200, 10);
  Sync();
  // A whole phonebook is named in a single request: folder 5 becomes repository 2 with the name
  // pb.vcf, so the kit's current folder plays no part.
  EXPECT_EQ(std::vector<uint16_t>{0x0002}, KitTypes());
  auto r = KitOf(0x0002)[0];
  auto p = r.as<OvkBtPacPrim0002>();
  EXPECT_EQ(2, p.repository);
  EXPECT_EQ(200, p.maxCount);
  EXPECT_EQ(10, p.startOffset);
  EXPECT_EQ(Ucs2("pb.vcf"), r.data);
  // Data parts go up as they come; the end carries the kit's value.
  Data(0x8003, "BEGIN:VCARD\r\nEND:VCARD\r\n");
  auto d = ExpectAs<PacMsg8003>(0x8003);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string("BEGIN:VCARD\r\nEND:VCARD\r\n"),
            std::string(reinterpret_cast<char*>(d->data), d->len));
  Plain(0x0004);
  Sync();
  EXPECT_EQ(1u, KitOf(0x0003).size());
  auto* done = Kit<OvkBtPacPrim8002>(0x8002);
  done->response = OVK_BT_PAC_RESPONSE_SUCCESS;
  done->value = 321;
  done->last = 4;
  Inject(done);
  auto e = ExpectAs<PacMsg8004>(0x8004);
  ASSERT_TRUE(e);
  EXPECT_EQ(4, e->a);
  EXPECT_EQ(321, e->b);
  EXPECT_EQ(0, e->result);
}

TEST_F(PacTest, ListingFromFreshConnectionWalksDownFromRoot) {
  Connected();
  PullList(0, "Smith");
  Sync();
  // The kit's folder is unknown after connecting, so the walk starts with a jump to the root,
  // 0x0006, and then goes down one level per 0x0004. A step is sent when the one before is
  // confirmed, hence the Sync after each step's confirm.
  EXPECT_EQ(std::vector<uint16_t>{0x0006}, KitTypes());
  Response(0x8006);
  Sync();
  Response(0x8004);
  Sync();
  Response(0x8004);
  Sync();
  auto kit = KitOf(0x0004);
  ASSERT_EQ(2u, kit.size());
  EXPECT_EQ(Ucs2("telecom"), kit[0].data);
  EXPECT_EQ(Ucs2("pb"), kit[1].data);
  auto lists = KitOf(0x0007);
  ASSERT_EQ(1u, lists.size());
  auto l = lists[0].as<OvkBtPacPrim0007>();
  EXPECT_EQ(2, l.attribute);
  EXPECT_EQ(1, l.order);
  EXPECT_EQ(50, l.maxCount);
  EXPECT_EQ(std::vector<std::string>{"Smith"}, lists[0].texts);
  Response(0x8007);
  auto end = ExpectAs<PacMsg8000>(0x8006);
  ASSERT_TRUE(end);
  EXPECT_EQ(0, end->result);

  // The kit is in the folder now: the next listing asks at once.
  ovk::test::KitRequestsClear();
  PullList(0);
  Sync();
  EXPECT_EQ(std::vector<uint16_t>{0x0007}, KitTypes());
  // The request had a null search text; the kit gets an empty string.
  EXPECT_EQ(std::vector<std::string>{""}, KitOf(0x0007)[0].texts);
}

TEST_F(PacTest, FailedFolderStepEndsTheRequest) {
  Connected();
  PullList(1);
  Sync();
  Response(0x8006, 0x44);
  auto l = ExpectAs<PacMsg8000>(0x8006);
  ASSERT_TRUE(l);
  EXPECT_EQ(255, l->result);
  // The failed listing leaves the task ready for another pull. The card pull starts at the root
  // again, and the same refused step now ends it through 0x8008.
  PullCard(1, "3");
  Sync();
  Response(0x8006, 0x44);
  auto v = ExpectAs<PacMsg8002>(0x8008);
  ASSERT_TRUE(v);
  EXPECT_EQ(255, v->result);
}

// The phone's side of the folder steps: it keeps its folder and confirms
// each step, at most 32 of them per listing.
std::mutex g_phoneMu;
// Folder names from the root down, empty at the root. PhoneStep and PhoneFolder take g_phoneMu for
// it, as the task's side changes it and the test reads it.
std::vector<std::string> g_phoneFolder;
std::atomic<int> g_steps{0};
void PhoneStep(const KitRequest& r) {
  if (++g_steps > 32) return;  // a walk without end stops here and the test fails
  uint16_t confirm = r.type == 0x0004 ? 0x8004 : r.type == 0x0005 ? 0x8005 : 0x8006;
  {
    std::lock_guard<std::mutex> lock(g_phoneMu);
    if (r.type == 0x0006) g_phoneFolder.clear();
    if (r.type == 0x0005 && !g_phoneFolder.empty()) g_phoneFolder.pop_back();
    if (r.type == 0x0004) {
      std::string name;
      // Takes the low byte of each two-byte unit and leaves out the closing zeros: for "pb", six
      // bytes, i stops after 1 and 3.
      for (size_t i = 1; i + 1 < r.data.size(); i += 2) name.push_back((char)r.data[i]);
      g_phoneFolder.push_back(name);
    }
  }
  auto* e = static_cast<OvkBtPacPrim8004*>(OvkMemAlloc(sizeof(OvkBtPacPrim8004)));
  e->type = confirm;
  e->response = OVK_BT_PAC_RESPONSE_SUCCESS;
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_PAC_HANDLER"), OVK_BT_PAC_PRIM, e);
}
// Gives "/telecom/pb" for two levels and an empty string at the root; the test compares it with
// pac::FolderPath, so both must use this form.
std::string PhoneFolder() {
  std::lock_guard<std::mutex> lock(g_phoneMu);
  std::string s;
  for (auto& c : g_phoneFolder) s += "/" + c;
  return s;
}

TEST_F(PacTest, FolderWalkReachesEveryFolderFromEveryOther) {
  for (uint16_t t : {0x0004, 0x0005, 0x0006}) ovk::test::KitRuleSet(OVK_BT_PAC_PRIM, t, PhoneStep);
  g_phoneFolder.clear();
  Connected();
  // Lists a folder and returns the number of steps it took. The listing request 0x0007 has no
  // rule, so the walk stops there until the test answers it; the loop also ends once the phone has
  // refused to go on after 32 steps.
  auto listIn = [this](unsigned folder) -> int {
    g_steps = 0;
    ovk::test::KitRequestsClear();
    PullList(folder);
    // The walk is over when the listing is asked for.
    for (int i = 0; i < 1000 && KitOf(0x0007).empty() && g_steps <= 32; i++) Sync();
    int steps = g_steps;
    Response(0x8007);
    auto end = ExpectAs<PacMsg8000>(0x8006);
    EXPECT_TRUE(end);
    return steps;
  };
  for (unsigned from = 0; from < 10; from++)
    for (unsigned to = 0; to < 11; to++) {
      SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
      listIn(from);
      ASSERT_EQ(pac::FolderPath(from), PhoneFolder());
      int steps = listIn(to);
      EXPECT_LE(steps, 5);
      ASSERT_EQ(1u, KitOf(0x0007).size());
      if (to < 10) {
        EXPECT_EQ(pac::FolderPath(to), PhoneFolder());
        // Once there, the same folder is listed without a step.
        EXPECT_EQ(0, listIn(to));
      }
    }
}

TEST_F(PacTest, ListingEntriesPackedForTheAndroidSide) {
  Connected();
  PullList(0);
  Sync();
  for (uint16_t c : {0x8006, 0x8004, 0x8004}) {
    Response(c);
    Sync();
  }
  const std::string listing =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">\r\n"
      "<vCard-listing version=\"1.0\">\r\n"
      "  <card handle = \"1.vcf\" name = \"Alice Example\" number = \"+4930123\"/>\r\n"
      "  <card handle=\"2A.vcf\" name=\"Bob\"/>\r\n"
      "</vCard-listing>\r\n";
  Data(0x8008, listing);
  auto f = ExpectAs<PacMsg8003>(0x8005);
  ASSERT_TRUE(f);
  // An entry is handle, name and number, each closed by a NUL; .vcf is dropped and Bob's missing
  // number leaves an empty text. The literal is split before 2A because the digit after \0 would
  // be read as part of an octal escape.
  const std::string packed = "1\0Alice Example\0+4930123\0"s "2A\0Bob\0\0"s;
  EXPECT_EQ(packed, std::string(reinterpret_cast<char*>(f->data), f->len));

  // A seven-character handle ends the parse after the entries before it.
  Data(0x8008, "<card handle=\"9.vcf\" name=\"Carl\"/><card handle=\"1234567.vcf\" name=\"X\"/>"
               "<card handle=\"8.vcf\" name=\"Dora\"/>");
  auto g = ExpectAs<PacMsg8003>(0x8005);
  ASSERT_TRUE(g);
  // The long handle still yields an entry, cut to 123456 and with empty name and number; Dora's
  // card behind it is not read.
  const std::string two = "9\0Carl\0\0"s "123456\0\0\0"s;
  EXPECT_EQ(two, std::string(reinterpret_cast<char*>(g->data), g->len));

  // Names, numbers and handles go as characters: a name past 127 bytes is
  // cut between characters, broken bytes become U+FFFD, and so does a NUL,
  // which ends nothing.
  std::string e62;
  // 62 two-byte characters are 124 bytes and AB makes 126. The next one would end at 128, past the
  // limit of 127, so the name stops at 126.
  for (int i = 0; i < 62; i++) e62 += "\xC3\xA9";
  Data(0x8008, "<card handle=\"5.vcf\" name=\"AB" + e62 + "\xC3\xA9\xC3\xA9\"/>"
               "<card handle=\"6\xFF.vcf\" name=\"Bad \xC3\x28\xED\xA0\x80\" number=\"55\xC0\xAF\"/>"
               "<card handle=\"7.vcf\" name=\"Nul" + "\0x"s + "\" number=\"\xF0\x9F\x8E\"/>");
  auto h = ExpectAs<PacMsg8003>(0x8005);
  ASSERT_TRUE(h);
  const std::string bad = "\xEF\xBF\xBD";
  // A broken byte costs one U+FFFD and reading goes on with the byte after it: C3 before ( gives
  // one and keeps the bracket, ED A0 80 gives three, C0 AF two. The unfinished character that
  // makes up the last card's number gives nothing, so that number is empty.
  const std::string texts = "5\0AB"s + e62 + "\0\0"s + "6" + bad + "\0Bad "s + bad + "(" + bad + bad + bad +
                            "\0" "55"s + bad + bad + "\0" "7\0Nul"s + bad + "x\0\0"s;
  EXPECT_EQ(texts, std::string(reinterpret_cast<char*>(h->data), h->len));

  // A name cut at 127 bytes keeps the number after it.
  std::string e70;
  for (int i = 0; i < 70; i++) e70 += "\xC3\xA9";
  const std::string smile = "\xF0\x9F\x98\x80";
  Data(0x8008, "<card handle=\"1.vcf\" name=\"" + e70 + "\" number=\"+4930555\"/>"
               "<card handle=\"2.vcf\" name=\"" + std::string(123, 'x') + smile +
               "y\" number=\"+4930556\"/>"
               "<card handle=\"3.vcf\" name=\"" + std::string(125, 'x') + smile +
               "\" number=\"+4930557\"/>");
  auto cut = ExpectAs<PacMsg8003>(0x8005);
  ASSERT_TRUE(cut);
  // Of 140 bytes 126 remain, 63 whole characters. 123 bytes and the four-byte character make
  // exactly 127, so it fits and the y is dropped; after 125 bytes it would end at 129 and is left
  // out.
  const std::string numbers = "1\0"s + e70.substr(0, 126) + "\0+4930555\0"s + "2\0"s +
                              std::string(123, 'x') + smile + "\0+4930556\0"s + "3\0"s +
                              std::string(125, 'x') + "\0+4930557\0"s;
  EXPECT_EQ(numbers, std::string(reinterpret_cast<char*>(cut->data), cut->len));

  // No card element: the listing ends with success and the task is idle again.
  Data(0x8008, "<vCard-listing version=\"1.0\"></vCard-listing>");
  auto end = ExpectAs<PacMsg8000>(0x8006);
  ASSERT_TRUE(end);
  EXPECT_EQ(0, end->a);
  EXPECT_EQ(0, end->result);
  ovk::test::KitRequestsClear();
  PullList(0);
  Sync();
  EXPECT_EQ(std::vector<uint16_t>{0x0007}, KitTypes());
}

TEST(PacListing, EveryPrefixReadsNothingPastIt) {
  const std::string listing =
      "<vCard-listing version=\"1.0\">\n<card handle=\"12.vcf\" name=\"Ann\" number=\"555\"/>\n"
      "<card handle=\"3.vcf\" name=\"Ben\"/>\n<card handle=\"1234567.vcf\"/>\n</vCard-listing>";
  size_t lastCount = 0;
  for (size_t n = 0; n <= listing.size(); n++) {
    // An exact-size heap copy: the sanitizer catches any read past it.
    std::vector<uint8_t> copy(listing.begin(), listing.begin() + (long)n);
    // malloc(0) may return null, so an empty prefix gets one byte while the parser is still told
    // length 0.
    auto* block = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (n) memcpy(block, copy.data(), n);
    auto entries = pac::ParseListing(block, n);
    free(block);
    EXPECT_GE(entries.size(), lastCount) << n;  // entries only ever grow with the prefix
    lastCount = entries.size();
    for (auto& e : entries) EXPECT_LE(e.handle.size(), 6u);
  }
  auto all = pac::ParseListing(reinterpret_cast<const uint8_t*>(listing.data()), listing.size());
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("12", all[0].handle);
  EXPECT_EQ("Ann", all[0].name);
  EXPECT_EQ("555", all[0].number);
  EXPECT_EQ("3", all[1].handle);
  EXPECT_EQ("", all[1].number);
  EXPECT_EQ("123456", all[2].handle);
  EXPECT_EQ("", all[2].name);

  // Broken bytes widen to U+FFFD; the handle still keeps to six bytes,
  // cut between characters, also when a seventh byte ends the parse.
  const std::string bad = "\xEF\xBF\xBD";
  // Sizes are counted after widening, where a broken byte takes three. Two of them fill the six
  // bytes; 12, one broken byte and 3 fit exactly; behind 123 and a broken byte no room is left for
  // 4; behind 1234 the broken byte would end at 7 and is left out. Two literals are split after
  // FF, or the digit would join the hex escape.
  const struct {
    std::string listing, handle;
  } cases[] = {
      {"<card handle=\"\x80\x81\x82\x83\x84\x85.vcf\"/>", bad + bad},
      {"<card handle=\"\x80\x81\x82\x83\x84\x85\x86.vcf\"/>", bad + bad},
      {"<card handle=\"12\xFF" "3.vcf\"/>", "12" + bad + "3"},
      {"<card handle=\"123\xFF" "4.vcf\"/>", "123" + bad},
      {"<card handle=\"1234\xFF.vcf\"/>", "1234"},
      {"<card handle=\"1\xFF.vcf\"/>", "1" + bad},
  };
  for (const auto& c : cases) {
    auto e = pac::ParseListing(reinterpret_cast<const uint8_t*>(c.listing.data()), c.listing.size());
    ASSERT_EQ(1u, e.size()) << c.listing;
    EXPECT_EQ(c.handle, e[0].handle) << c.listing;
  }
}

TEST_F(PacTest, DataOfBadLengthAbortsThePull) {
  struct Case {
    uint16_t length;
    bool abort;
  };
  // Parts of 1 to 10240 bytes are passed on; the rows sit on both edges and one step outside them.
  const Case cases[] = {{0, true}, {10241, true}, {10240, false}, {1, false}};
  Connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ovk::test::KitRequestsClear();
    PullBook(0);
    Sync();
    Data(0x8003, std::string(c.length, 'v'), c.length);
    if (!c.abort) {
      auto d = ExpectAs<PacMsg8003>(0x8003);
      ASSERT_TRUE(d);
      EXPECT_EQ(c.length, d->len);
      auto* done = Kit<OvkBtPacPrim8002>(0x8002);
      done->response = OVK_BT_PAC_RESPONSE_SUCCESS;
      Inject(done);
      ASSERT_TRUE(Expect(0x8004));
      continue;
    }
    auto seen = Sync();
    // The bad part does not go up, and the pull gets no answer yet: 0x8004 with 255 waits until
    // the kit has confirmed the abort.
    EXPECT_TRUE(Types(seen).empty());
    EXPECT_EQ(1u, KitOf(0x000B).size());
    Inject(Kit<OvkBtPacPrim800b>(0x800B));
    auto e = ExpectAs<PacMsg8004>(0x8004);
    ASSERT_TRUE(e);
    EXPECT_EQ(255, e->result);
    // No 0x8009: the Android side did not ask for the abort.
    for (auto& f : Sync()) EXPECT_NE(0x8009, f.type());
  }
  // A vCard pull aborts the same way, a listing on length 0.
  PullCard(10, "5");  // no folder steps from a fresh connection
  Sync();
  Data(0x800A, "", 0);
  Sync();
  Inject(Kit<OvkBtPacPrim800b>(0x800B));
  auto v = ExpectAs<PacMsg8002>(0x8008);
  ASSERT_TRUE(v);
  EXPECT_EQ(255, v->result);
  auto names = KitOf(0x0009);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(Ucs2("5.vcf"), names[0].data);
}

// The vCard's name goes to the phone cut to 63 bytes between characters,
// a character past the BMP as its surrogate pair.
TEST_F(PacTest, CardNamesAreCutBetweenCharacters) {
  auto units = [](std::initializer_list<uint16_t> us) {
    std::vector<uint8_t> out;
    for (uint16_t u : us) out.insert(out.end(), {(uint8_t)(u >> 8), (uint8_t)u});
    return out;
  };
  // 62 letters and the two-byte e-acute make 64 bytes, so the character goes as a whole, and the
  // wanted name ends there without .vcf. F0 9F 8E B5 is U+1F3B5: less 0x10000 that is 0xF3B5,
  // whose upper ten bits 0x3C and lower ten 0x3B5 give D83C and DFB5.
  const struct {
    const char* what;
    std::string name;
    std::vector<uint8_t> want;
  } cases[] = {
      {"cut at 63 inside an e-acute", std::string(62, 'x') + "\xC3\xA9", Ucs2(std::string(62, 'x'))},
      {"a four-byte character", "\xF0\x9F\x8E\xB5",
       units({0xD83C, 0xDFB5, '.', 'v', 'c', 'f', 0})},
      {"broken", "7\xC3(", units({'7', 0xFFFD, '(', '.', 'v', 'c', 'f', 0})},
  };
  Connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ovk::test::KitRequestsClear();
    PullCard(10, c.name.c_str());
    Sync();
    auto names = KitOf(0x0009);
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(c.want, names[0].data);
    auto* done = Kit<OvkBtPacPrim8004>(0x8009);
    done->response = OVK_BT_PAC_RESPONSE_SUCCESS;
    Inject(done);
    auto a = ExpectAs<PacMsg8002>(0x8008);
    ASSERT_TRUE(a);
    EXPECT_EQ(0, a->result);
  }
}

TEST_F(PacTest, TimeOutAnswersAndAbortsThenDisconnects) {
  hu::VirtualClock clock;
  Connected();
  PullList(5);
  Sync();
  // One millisecond short of the limit of 60000 there is no answer and no abort; the next one ends
  // the listing, which is still waiting for its first folder step.
  clock.advance_ms(59999);
  EXPECT_TRUE(Sync().empty());
  EXPECT_TRUE(KitOf(0x000B).empty());
  clock.advance_ms(1);
  // On a time-out the answer does not wait for the kit's abort confirm, as it does after data of
  // bad length.
  auto f = ExpectAs<PacMsg8000>(0x8006);
  ASSERT_TRUE(f);
  EXPECT_EQ(255, f->result);
  Sync();
  EXPECT_EQ(1u, KitOf(0x000B).size());
  EXPECT_TRUE(KitOf(0x000C).empty());
  // The abort has the same limit. Unconfirmed after another 60000 ms, it gives way to a disconnect
  // request with value 1.
  clock.advance_ms(60000);
  Sync();
  auto d = KitOf(0x000C);
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(1, d[0].as<OvkBtPacPrim000c>().value);
  // Disconnecting now: a late abort confirm changes nothing, the kit's
  // disconnection ends it.
  Inject(Kit<OvkBtPacPrim800b>(0x800B));
  Disconnected();
  auto gone = ExpectAs<PacMsg8002>(0x8002);
  ASSERT_TRUE(gone);
  EXPECT_EQ(0, gone->result);
  for (auto& s : skipped_) EXPECT_NE(0x8009, s.type());
}

TEST_F(PacTest, EventsStopTheTimeOut) {
  hu::VirtualClock clock;
  Connected();
  PullBook(0);
  Sync();
  clock.advance_ms(50000);
  Data(0x8003, "part");
  ASSERT_TRUE(Expect(0x8003));
  // 70000 ms have now passed since the pull, so a timer still running from there would have ended
  // it at 60000.
  clock.advance_ms(20000);
  EXPECT_TRUE(Sync().empty());  // the data event cancelled the time-out
  Plain(0x0004);                // continue: supervised again
  Sync();
  clock.advance_ms(60000);
  auto f = ExpectAs<PacMsg8004>(0x8004);
  ASSERT_TRUE(f);
  EXPECT_EQ(255, f->result);
}

TEST_F(PacTest, AbortByRequestAnsweredWhenTheKitConfirms) {
  Connected();
  PullList(0);
  Sync();
  Plain(0x0009);
  auto before = Sync();
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(1u, KitOf(0x000B).size());
  Plain(0x0009);  // aborting already: nothing more
  EXPECT_TRUE(Sync().empty());
  Inject(Kit<OvkBtPacPrim800b>(0x800B));
  auto after = Sync();
  // Two abort requests give one 0x8009, and the listing that was cut off gets no 0x8006.
  ASSERT_EQ(std::vector<uint16_t>{0x8009}, Types(after));
  EXPECT_EQ(0, Decode<PacMsg8002>(after[0])->result);
  // Idle again.
  ovk::test::KitRequestsClear();
  PullBook(1);
  Sync();
  EXPECT_EQ(std::vector<uint16_t>{0x0002}, KitTypes());
}

TEST_F(PacTest, LengthsClippedToTheReceivedStrings) {
  Request<PacMsg0000>(0x0000, [](PacMsg0000* r) {
    r->addr = Phone();
    Text(&r->text1, "abc");
    r->len = 100;
    Text(&r->text2, "target");
  });
  Sync();
  auto c = KitOf(0x0000);
  ASSERT_EQ(1u, c.size());
  // The request claims 100 bytes, but abc has 4 with its closing zero, and the kit is told no more
  // than that.
  EXPECT_EQ(4, c[0].as<OvkBtPacPrim0000>().blockLength);
  EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 0}), c[0].data);
  EXPECT_EQ(std::vector<std::string>{"target"}, c[0].texts);

  struct Case {
    const char* password;
    uint16_t length;
    uint16_t sent;
    const char* kept;
  };
  // The length sent is the smaller of the claimed one and the string with its closing zero: 7 for
  // secret claimed as 50, 1 for an empty one. Claimed as 3, two characters remain because the
  // third byte is the zero.
  const Case cases[] = {{"secret", 50, 7, "secret"}, {"secret", 3, 3, "se"}, {"", 9, 1, ""}};
  for (const auto& k : cases) {
    ovk::test::KitRequestsClear();
    Request<PacMsg0001>(0x0001, [&](PacMsg0001* r) {
      r->len = k.length;
      Text(&r->text1, k.password);
      Text(&r->text2, "user");
    });
    Sync();
    auto a = KitOf(0x0001);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(k.sent, a[0].as<OvkBtPacPrim0001>().length);
    ASSERT_EQ(2u, a[0].texts.size());
    EXPECT_EQ(k.kept, a[0].texts[0]);
    EXPECT_EQ("user", a[0].texts[1]);
  }
  // The phone asks for authentication while connecting.
  auto* e = Kit<OvkBtPacPrim8001>(0x8001);
  e->addr = Phone();
  e->options = 3;
  Inject(e);
  auto f = ExpectAs<PacMsg8001>(0x8001);
  ASSERT_TRUE(f);
  EXPECT_EQ(Phone().lap, f->addr.lap);
  EXPECT_EQ(1, f->a);
}

TEST_F(PacTest, PowerOffDisconnectsAndAnswersAtOnce) {
  uint16_t control = ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER");
  // This first change names queue 0xFFFF for its confirm, so the recorder does not see one and the
  // count below stands for the second change alone.
  OvkSchedMessagePut(control, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(0xFFFF, 2, 0, 0));
  Connected();
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                     OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(
                         ovk::test::KitQueueOf("OVK_ANDROID_DEVICE_SERVICE_HANDLER"), 1, 0, 0));
  // The control task confirms once every registered task answered.
  ASSERT_TRUE(bttest::Deliveries::get().waitCount(1));
  // The kit has not reported the disconnection yet, so the task must have answered the control
  // task without waiting for it.
  auto d = bttest::Deliveries::get().all();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(OVK_ANDROID_CONTROL_PRIM, d[0].primClass);
  EXPECT_EQ(OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM, d[0].type);
  Sync();
  auto k = KitOf(0x000C);
  ASSERT_EQ(1u, k.size());
  EXPECT_EQ(1, k[0].as<OvkBtPacPrim000c>().value);
  Disconnected();
  ASSERT_TRUE(Expect(0x8002));
}

}  // namespace
}  // namespace pactest
