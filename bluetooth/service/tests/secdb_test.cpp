// Security and device database on a real SQLite file.
#include <btservice/secdb.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/plantedlink.h>
#include <hu/sqlshell.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>
#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <string>

namespace {

SecurityDbEntry Entry(uint32_t lap, const char* name) {
  SecurityDbEntry e;
  memset(&e, 0, sizeof e);
  e.addr = {lap, 0x5B, 0x0002};
  e.linkkeyValid = 1;
  e.linkkeyLen = 16;
  for (int i = 0; i < 16; i++) e.linkkey[i] = (uint8_t)(0xA0 + i);
  snprintf(e.remoteName, sizeof e.remoteName, "%s", name);
  e.classOfDevice = 0x5A020C;
  for (int i = 0; i < 16; i++) e.services[i] = (uint8_t)i;
  e.authorised = 1;
  e.linkkeyType = 4;
  e.addressType = 1;
  e.leKeyValid = 7;
  for (int i = 0; i < 13; i++) e.leKeyEncCentral[i] = (uint16_t)(0x1000 + i);
  for (int i = 0; i < 8; i++) e.leKeyId[i] = (uint16_t)(0x2000 + i);
  for (int i = 0; i < 8; i++) e.leKeySign[i] = (uint16_t)(0x3000 + i);
  e.leKeySignExtra = 0x12345678;
  e.leKeyDiv = 0xBEEF;
  e.leKeySignCounter = 0xCAFEF00D;
  e.leKeySize = 16;
  e.leSecurityRequirements = 5;
  e.serviceChangedHandle = 0x00010203;
  return e;
}

// Field by field: the record has padding bytes, which no copy has to keep.
void ExpectSameEntry(const SecurityDbEntry& x, const SecurityDbEntry& y) {
  EXPECT_EQ(x.addr.lap, y.addr.lap);
  EXPECT_EQ(x.addr.uap, y.addr.uap);
  EXPECT_EQ(x.addr.nap, y.addr.nap);
  EXPECT_EQ(x.linkkeyValid, y.linkkeyValid);
  EXPECT_EQ(x.linkkeyLen, y.linkkeyLen);
  EXPECT_EQ(0, memcmp(x.linkkey, y.linkkey, sizeof x.linkkey));
  EXPECT_EQ(0, memcmp(x.remoteName, y.remoteName, sizeof x.remoteName));
  EXPECT_EQ(x.classOfDevice, y.classOfDevice);
  EXPECT_EQ(0, memcmp(x.services, y.services, sizeof x.services));
  EXPECT_EQ(x.authorised, y.authorised);
  EXPECT_EQ(x.linkkeyType, y.linkkeyType);
  EXPECT_EQ(x.addressType, y.addressType);
  EXPECT_EQ(x.leKeyValid, y.leKeyValid);
  EXPECT_EQ(0, memcmp(x.leKeyEncCentral, y.leKeyEncCentral, sizeof x.leKeyEncCentral));
  EXPECT_EQ(0, memcmp(x.leKeyId, y.leKeyId, sizeof x.leKeyId));
  EXPECT_EQ(0, memcmp(x.leKeySign, y.leKeySign, sizeof x.leKeySign));
  EXPECT_EQ(x.leKeySignExtra, y.leKeySignExtra);
  EXPECT_EQ(x.leKeyDiv, y.leKeyDiv);
  EXPECT_EQ(x.leKeySignCounter, y.leKeySignCounter);
  EXPECT_EQ(x.leKeySize, y.leKeySize);
  EXPECT_EQ(x.leSecurityRequirements, y.leSecurityRequirements);
  EXPECT_EQ(x.serviceChangedHandle, y.serviceChangedHandle);
}

class SecDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/data/meridal", 0775);
    ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  }
  void TearDown() override { SecDbClose(); }
  // A second connection to the same file, as another process would have.
  std::string Query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(hu::path(SECDB_PATH).c_str(), &db));
    sqlite3_exec(
        db, sql.c_str(),
        [](void* o, int n, char** v, char**) {
          auto* s = static_cast<std::string*>(o);
          for (int i = 0; i < n; i++) *s += std::string(v[i] ? v[i] : "NULL") + (i + 1 < n ? "|" : "\n");
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  hu::test::TempRoot root_;
};

TEST_F(SecDbTest, NamesWithQuotesAndSqlReadBackUnchanged) {
  for (const char* name : {"O'Neil", "'); drop table devices;--", "x', 1, 1); --"}) {
    SecurityDbEntry in = Entry(0x111111, name), out;
    ASSERT_EQ(1, SecDbWriteDevice(&in)) << name;
    ASSERT_EQ(1, SecDbReadDevice(&in.addr, &out)) << name;
    EXPECT_STREQ(name, out.remoteName);
  }
  EXPECT_EQ("1\n", Query("select count(*) from devices"));
}

// A name that fills the field, its last character cut there by the
// terminator the read needs, reads back cut between characters.
TEST_F(SecDbTest, LongNamesReadBackCutBetweenCharacters) {
  SecurityDbEntry in = Entry(0x222222, ""), out;
  std::string name = "x";
  while (name.size() < sizeof in.remoteName) name += "\xC3\xA9";
  memcpy(in.remoteName, name.data(), sizeof in.remoteName);  // no terminator
  ASSERT_EQ(1, SecDbWriteDevice(&in));
  ASSERT_EQ(1, SecDbReadDevice(&in.addr, &out));
  EXPECT_EQ(name.substr(0, sizeof in.remoteName - 2), out.remoteName);
}

TEST_F(SecDbTest, EntryRoundTripsAndTheSameAddressKeepsOneRow) {
  SecurityDbEntry a = Entry(0x123456, "first"), b = Entry(0x123456, "second"), out;
  b.classOfDevice = 0x240404;
  b.leKeySignExtra = 0x0000FFFF;
  ASSERT_EQ(1, SecDbWriteDevice(&a));
  ASSERT_EQ(1, SecDbWriteDevice(&b));
  EXPECT_EQ("1\n", Query("select count(*) from devices"));
  ASSERT_EQ(1, SecDbReadDevice(&a.addr, &out));
  ExpectSameEntry(b, out);
  // Address key and the signing key's stored form.
  EXPECT_EQ(std::to_string((2ull << 32) | (0x5Bull << 24) | 0x123456) + "\n",
            Query("select Address from devices"));
  EXPECT_EQ("0000FFFF\n", Query("select hex(substr(LeKeySign, 17)) from devices"));
  OvkBdAddr other{1, 2, 3};
  EXPECT_EQ(0, SecDbReadDevice(&other, &out));
  EXPECT_EQ(1, SecDbDeleteDevice(&a.addr));
  EXPECT_EQ(0, SecDbReadDevice(&a.addr, &out));
}

TEST_F(SecDbTest, Iteration) {
  SecurityDbEntry e;
  EXPECT_EQ(0, SecDbFirstDevice(&e));
  EXPECT_EQ(0, SecDbNextDevice(&e));
  SecurityDbEntry a = Entry(1, "a"), b = Entry(2, "b");
  SecDbWriteDevice(&a);
  SecDbWriteDevice(&b);
  EXPECT_EQ(1, SecDbFirstDevice(&e));
  EXPECT_EQ(1, SecDbNextDevice(&e));
  EXPECT_EQ(0, SecDbNextDevice(&e));
  EXPECT_EQ(0, SecDbNextDevice(&e));
  // A new iteration starts over.
  EXPECT_EQ(1, SecDbFirstDevice(&e));
  EXPECT_EQ(1, SecDbFirstDevice(&e));
  EXPECT_EQ(1, SecDbNextDevice(&e));
  EXPECT_EQ(0, SecDbNextDevice(&e));
}

TEST_F(SecDbTest, InvalidKeysReadAsZeros) {
  SecurityDbEntry in = Entry(0x42, "n"), out;
  in.linkkeyValid = 0;
  in.leKeyValid = 0;
  ASSERT_EQ(1, SecDbWriteDevice(&in));
  EXPECT_EQ("1\n", Query("select length(Linkkey) = 16 from devices"));  // bytes are stored
  ASSERT_EQ(1, SecDbReadDevice(&in.addr, &out));
  uint8_t zero[26] = {};
  EXPECT_EQ(0, memcmp(out.linkkey, zero, 16));
  EXPECT_EQ(0, out.linkkeyLen);
  EXPECT_EQ(0, memcmp(out.leKeyEncCentral, zero, 26));
  EXPECT_EQ(0, memcmp(out.leKeyId, zero, 16));
  EXPECT_EQ(0, memcmp(out.leKeySign, zero, 16));
  EXPECT_EQ(0u, out.leKeySignExtra);
  EXPECT_EQ(0xBEEF, out.leKeyDiv);  // the columns after them stay in place
}

// Rows written by others may lack blobs: the columns after a missing one
// are read one place earlier.
TEST_F(SecDbTest, ShortBlobColumnsShiftTheRest) {
  Query("insert into devices values (77, 1, x'01', 'old', 9, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, "
        "16, 17, 18)");
  SecurityDbEntry out;
  OvkBdAddr addr{77, 0, 0};
  ASSERT_EQ(1, SecDbReadDevice(&addr, &out));
  EXPECT_STREQ("old", out.remoteName);
  EXPECT_EQ(1, out.linkkeyLen);
  EXPECT_EQ(0x01, out.linkkey[0]);
  EXPECT_EQ(5, out.authorised);  // from position 5: Services is not 16 bytes
  EXPECT_EQ(6, out.linkkeyType);
  EXPECT_EQ(7, out.addressType);
  EXPECT_EQ(8, out.leKeyValid);
  EXPECT_EQ(0, out.leKeyEncCentral[0]);  // no LE key blobs: the index stays at 9
  EXPECT_EQ(10, out.leKeyDiv);
  EXPECT_EQ(11u, out.leKeySignCounter);
  EXPECT_EQ(12, out.leKeySize);
  EXPECT_EQ(13, out.leSecurityRequirements);
  EXPECT_EQ(14u, out.serviceChangedHandle);
}

TEST_F(SecDbTest, Storage) {
  int32_t v = 1234;
  EXPECT_EQ(0, SecDbReadStorageInt("/bluetooth/ads/discovery_timeout", &v));
  EXPECT_EQ(1234, v);
  char* text = nullptr;
  EXPECT_EQ(0, SecDbReadStorageString("/bluetooth/ads/localname", &text));
  EXPECT_EQ(nullptr, text);
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/discovery_timeout", "120"));
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", "Car 'n' Drive"));
  ASSERT_EQ(1, SecDbWriteStorageString("it's", "quoted name"));
  EXPECT_EQ(1, SecDbReadStorageInt("/bluetooth/ads/discovery_timeout", &v));
  EXPECT_EQ(120, v);
  ASSERT_EQ(1, SecDbReadStorageString("/bluetooth/ads/localname", &text));
  EXPECT_STREQ("Car 'n' Drive", text);
  OvkMemFree(text);
  ASSERT_EQ(1, SecDbReadStorageString("it's", &text));
  EXPECT_STREQ("quoted name", text);
  OvkMemFree(text);
  EXPECT_EQ("13\n", Query("select length(Value) from storage where Name='/bluetooth/ads/localname'"));
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", "B"));
  ASSERT_EQ(1, SecDbReadStorageString("/bluetooth/ads/localname", &text));
  EXPECT_STREQ("B", text);
  OvkMemFree(text);
}

// The stored file as any other SQLite reader meets it (the plain sqlite3
// shell, a technician's computer): every table reads whole, the pairings and
// settings as stored.
TEST_F(SecDbTest, StoredFileReadsWholeInTheSqliteShell) {
  SecurityDbEntry a = Entry(0x111111, "Phone \xC3\xA9"), b = Entry(0x222222, "Tablet");
  ASSERT_EQ(1, SecDbWriteDevice(&a));
  ASSERT_EQ(1, SecDbWriteDevice(&b));
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", "Car"));
  const std::string file = hu::path(SECDB_PATH);
  EXPECT_EQ("", hu::test::shell_reads_whole(file));
  hu::test::ShellAnswer rows = hu::test::sqlite_shell(
      file, "SELECT printf('%X', Address), RemoteName, hex(Linkkey) FROM devices ORDER BY Address; "
            "SELECT Name, Value FROM storage;");
  EXPECT_EQ(0, rows.status) << rows.err;
  EXPECT_EQ("25B111111|Phone \xC3\xA9|A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n"
            "25B222222|Tablet|A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n"
            "/bluetooth/ads/localname|Car\n",
            rows.out);
}

// The file's change counter (header bytes 24 to 27): it moves with every commit.
uint32_t Commits() {
  unsigned char h[28] = {};
  FILE* f = fopen(hu::path(SECDB_PATH).c_str(), "rb");
  if (f) {
    if (fread(h, 1, sizeof h, f) != sizeof h) memset(h, 0, sizeof h);
    fclose(f);
  }
  return (uint32_t)h[24] << 24 | (uint32_t)h[25] << 16 | (uint32_t)h[26] << 8 | h[27];
}

TEST_F(SecDbTest, AValueSetAgainIsNotWrittenAgain) {
  const struct {
    const char* value;
    bool written;
  } steps[] = {{"Car Day One", true}, {"Car Day One", false}, {"Car Day On", true}, {"", true}, {"", false},
               {"Car Day One", true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("\"") + s.value + "\"");
    uint32_t before = Commits();
    ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", s.value));
    EXPECT_EQ(s.written, Commits() != before);
    char* text = nullptr;
    ASSERT_EQ(1, SecDbReadStorageString("/bluetooth/ads/localname", &text));
    EXPECT_STREQ(s.value, text);
    OvkMemFree(text);
  }
  // A number stored as a number is not the same bytes as its text.
  EXPECT_EQ("", Query("insert or replace into storage values ('/bluetooth/ads/discovery_timeout', 120)"));
  uint32_t before = Commits();
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/discovery_timeout", "120"));
  EXPECT_NE(before, Commits());
}

TEST_F(SecDbTest, KeyBytesNeverReachTheLog) {
  hu::LogCapture log;
  SecurityDbEntry in = Entry(0x99, "k"), out;
  ASSERT_EQ(1, SecDbWriteDevice(&in));
  ASSERT_EQ(1, SecDbReadDevice(&in.addr, &out));
  ASSERT_EQ(1, SecDbFirstDevice(&out));
  EXPECT_GE(log.find("linkkeyValid (01) ; linkkeyLen (10)", "lfa_sc_database").size(), 3u);
  for (const auto& e : log.entries())
    for (const char* key : {"af:ae", "a0", "A0", "af"}) EXPECT_EQ(std::string::npos, e.text.find(key)) << e.text;
}

TEST_F(SecDbTest, OpenTwiceAndClosedDatabase) {
  EXPECT_EQ(0, SecDbOpen(SECDB_PATH));  // already open
  struct stat st {};
  ASSERT_EQ(0, stat(hu::path(SECDB_PATH).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  SecDbClose();
  SecurityDbEntry e = Entry(1, "x");
  int32_t v;
  EXPECT_EQ(0, SecDbWriteDevice(&e));
  EXPECT_EQ(0, SecDbReadDevice(&e.addr, &e));
  EXPECT_EQ(0, SecDbFirstDevice(&e));
  EXPECT_EQ(0, SecDbWriteStorageString("a", "b"));
  EXPECT_EQ(0, SecDbReadStorageInt("a", &v));
  // A path that cannot be opened leaves it closed.
  EXPECT_EQ(0, SecDbOpen("/data/meridal/no/such/dir/db"));
  EXPECT_EQ(0, SecDbWriteStorageString("a", "b"));
}

// The service's folder is one the Android side writes too (it listens
// there). Before the call another user puts, at the database's name or at
// the journal SQLite makes beside it at each commit, a link to a file only
// root may read, or an empty file of their own they keep open. A link is
// never opened through: its target keeps its bytes and no key reaches it,
// the name gets the service's own file and the call succeeds. Another
// user's file is refused (the open or the commit answers 0) and receives
// no key. The target starts with a zero byte, which SQLite takes for a
// journal of nothing to roll back, so would write one into it.
TEST(SecDbPlanted, LinksAtTheDatabaseAndItsJournalAreNeverFollowed) {
  enum class There { kSymlink, kHardLink, kOthersFile };
  const std::string kKey(reinterpret_cast<const char*>(Entry(1, "a").linkkey), 16);
  for (const char* name : {SECDB_PATH, SECDB_PATH "-journal"}) {
    const bool journal = std::string(name) != SECDB_PATH;
    for (There t : {There::kSymlink, There::kHardLink, There::kOthersFile}) {
      SCOPED_TRACE(std::string(name) + ": " +
                   (t == There::kSymlink ? "symbolic link" : t == There::kHardLink ? "hard link" : "another user's file"));
      if (t == There::kOthersFile && geteuid() != 0) continue;  // a file of another user needs root to be made
      hu::test::TempRoot root;
      hu_mkdirs("/data/meridal", 0775);
      const std::string at = hu::path(name);
      if (journal) {
        // A database with a paired device, whose page the next commit
        // copies into the journal first.
        ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
        SecurityDbEntry first = Entry(1, "a");
        ASSERT_EQ(1, SecDbWriteDevice(&first));
      }
      hu::test::Secret secret("store", std::string(4, '\0') + "secret: not for the other user\n",
                              "secret: not for the other user");
      ASSERT_TRUE(secret.ok());
      int theirs = -1;  // their own descriptor of their file
      if (t == There::kOthersFile) {
        theirs = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(theirs, 0);
        ASSERT_EQ(0, fchown(theirs, 65534, 65534));
        ASSERT_EQ(0, fchmod(theirs, 0666));
      } else {
        ASSERT_TRUE(hu::test::plant(t == There::kSymlink ? hu::test::Plant::kSymlink : hu::test::Plant::kHardLink, secret,
                                    at));
      }
      int answer;
      if (journal) {
        SecurityDbEntry second = Entry(2, "b");
        answer = SecDbWriteDevice(&second);
      } else {
        answer = SecDbOpen(SECDB_PATH);
        SecurityDbEntry first = Entry(1, "a");
        if (answer == 1) answer = SecDbWriteDevice(&first);
      }
      SecDbClose();
      EXPECT_EQ(t == There::kOthersFile ? 0 : 1, answer);
      EXPECT_EQ("", secret.changed());
      EXPECT_EQ(std::string::npos, hu::test::bytes_of(secret.path()).find(kKey));
      EXPECT_EQ("", hu::test::holders_under(root.dir(), secret));
      if (theirs >= 0) {
        struct stat st {};
        ASSERT_EQ(0, fstat(theirs, &st));
        EXPECT_EQ(0, st.st_size) << "their file was written";
        close(theirs);
        if (!journal) {
          ASSERT_EQ(0, lstat(at.c_str(), &st));
          EXPECT_EQ(65534u, st.st_uid);  // left as it was
        }
      } else if (!journal) {
        // The service's own database in the link's place.
        EXPECT_EQ("file", hu::test::what_is(at));
        struct stat st {};
        ASSERT_EQ(0, lstat(at.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(geteuid(), st.st_uid);
      } else {
        EXPECT_EQ("missing", hu::test::what_is(at));  // the journal goes at the commit's end
      }
    }
  }
}

// The service's folder read-only (a read-only bind mount, as a store that
// went read-only after an error): the database is opened all the same,
// every pairing and named setting reads as stored, and only writes are
// refused, with SQLite's read-only answer; no file is removed or changed. A
// link planted at the name beforehand is still never opened through.
TEST(SecDbReadOnlyStore, EveryPairingReadsOnlyWritesAreRefused) {
  hu::test::TempRoot root;
  hu_mkdirs("/data/meridal", 0775);
  const std::string dir = hu::path("/data/meridal");
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  SecurityDbEntry one = Entry(1, "Phone one"), two = Entry(2, "Phone two");
  ASSERT_EQ(1, SecDbWriteDevice(&one));
  ASSERT_EQ(1, SecDbWriteDevice(&two));
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", "Car Day One"));
  SecDbClose();
  const auto before = hu::test::folder_files(dir);
  std::string r = hu::test::in_child_text([&]() -> std::string {
    std::string why = hu::test::impose(hu::test::StorageFault::kReadOnly, dir);
    if (!why.empty()) return "skip: " + why;
    std::string out;
    if (SecDbOpen(SECDB_PATH) != 1) out += "the open answered 0 (result " + std::to_string(SecDbLastResult()) + "); ";
    SecurityDbEntry got;
    if (SecDbReadDevice(&one.addr, &got) != 1) out += "the first pairing does not read; ";
    else if (std::string(got.remoteName) != "Phone one" || memcmp(got.linkkey, one.linkkey, 16) != 0)
      out += "the first pairing reads other values; ";
    int listed = 0;
    for (int more = SecDbFirstDevice(&got); more; more = SecDbNextDevice(&got)) listed++;
    if (listed != 2) out += std::to_string(listed) + " pairings listed; ";
    char* text = nullptr;
    if (SecDbReadStorageString("/bluetooth/ads/localname", &text) != 1 || !text || std::string(text) != "Car Day One")
      out += "the local name does not read; ";
    OvkMemFree(text);
    SecurityDbEntry three = Entry(3, "Phone three");
    if (SecDbWriteDevice(&three) != 0) out += "a pairing was written; ";
    else if (SecDbLastResult() != SQLITE_READONLY) out += "a pairing refused with " + std::to_string(SecDbLastResult()) + "; ";
    if (SecDbWriteStorageString("/bluetooth/ads/localname", "Other") != 0) out += "a setting was written; ";
    else if (SecDbLastResult() != SQLITE_READONLY) out += "a setting refused with " + std::to_string(SecDbLastResult()) + "; ";
    if (SecDbDeleteDevice(&two.addr) != 0) out += "a pairing was deleted; ";
    if (SecDbReadDevice(&two.addr, &got) != 1) out += "the second pairing is gone; ";
    SecDbClose();
    return out;
  });
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ("", r);
  EXPECT_EQ(before, hu::test::folder_files(dir)) << "a file of the folder changed";

  // A link planted at the name before the folder went read-only: it cannot
  // be removed, so the open fails, and its target is never reached.
  ASSERT_EQ(0, unlink(hu::path(SECDB_PATH).c_str()));
  hu::test::Secret secret("store", std::string(4, '\0') + "secret: not for the other user\n",
                          "secret: not for the other user");
  ASSERT_TRUE(secret.ok());
  ASSERT_TRUE(hu::test::plant(hu::test::Plant::kSymlink, secret, hu::path(SECDB_PATH)));
  r = hu::test::in_child_text([&]() -> std::string {
    std::string why = hu::test::impose(hu::test::StorageFault::kReadOnly, dir);
    if (!why.empty()) return "skip: " + why;
    std::string out;
    if (SecDbOpen(SECDB_PATH) != 0) out += "opened through the link; ";
    SecurityDbEntry got;
    if (SecDbReadDevice(&one.addr, &got) != 0) out += "a pairing read through the link; ";
    SecDbClose();
    return out;
  });
  EXPECT_EQ("", r);
  EXPECT_EQ("", secret.changed());
  EXPECT_EQ("", hu::test::holders_under(root.dir(), secret));
  EXPECT_EQ("symbolic link", hu::test::what_is(hu::path(SECDB_PATH)));
}

}  // namespace
