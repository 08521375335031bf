/*
 * Checks the OS layer's small helpers against fixed results: number conversion and string calls
 * that accept null, the linked list, file calls, rounding up, and starting programs. The file and
 * exec tests hold a TempRoot, and system paths such as /data/osal resolve below it, so their files
 * stay in a temporary folder. Several tests also look for the log line that a refused or failed
 * call leaves.
 */
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <omra_osal.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "osal_test_util.h"

namespace {

struct NumCase {
  const char* text;
  int base;
  OMRA_Status status;
  int64_t value;
};

// The result is 64 bits wide but held to the int32 range: 2147483648 would fit and is still
// refused. Base 0 takes the base from the prefix, so "017" is octal, 1 * 8 + 7 = 15.
TEST(OsalStrings, ConvertStringToNumberKeepsTheInt32Range) {
  hu::LogCapture cap;
  const NumCase cases[] = {
      {"123", 10, 0, 123},
      {"-42", 10, 0, -42},
      {"123abc", 10, OMRA_INVALID_PARAM, 0},
      {"2147483647", 10, 0, 2147483647},
      {"-2147483648", 10, 0, INT32_MIN},
      {"2147483648", 10, OMRA_NUM_OUT_OF_RANGE, 0},
      {"-2147483649", 10, OMRA_NUM_OUT_OF_RANGE, 0},
      {"99999999999999999999", 10, OMRA_NUM_OUT_OF_RANGE, 0},
      {"ff", 16, 0, 255},
      {"0x7fffffff", 16, 0, INT32_MAX},
      {"1g", 16, OMRA_INVALID_PARAM, 0},
      {"017", 0, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no case expects: a failed conversion must write 0, not leave this.
    int64_t v = 77;
    EXPECT_EQ(omra_osal_convert_string_to_num(c.text, c.base, &v), c.status);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_TRUE(cap.contains("Converted number goes out of range\n", "OSAL_STRING"));
  EXPECT_TRUE(cap.contains("Non convertible characters in the string: 123abc.\n", "OSAL_STRING"));
  int64_t v;
  EXPECT_EQ(omra_osal_convert_string_to_num(nullptr, 10, &v), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_convert_string_to_num("1", 10, nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_convert_string_to_num("1", 99, &v), OMRA_INVALID_PARAM);
}

// A null counts as an empty text, whose first character is 0, so null against "b" gives 0 - 98 =
// -98. The exact value also holds the case-blind version to lower case; upper case would give -66.
TEST(OsalStrings, NullTextsOrderLikeEmptyOnes) {
  using Cmp = OMRA_INT32 (*)(const char*, const char*);
  for (Cmp cmp : {(Cmp)omra_osal_string_compare, (Cmp)omra_osal_case_ignore_string_compare}) {
    EXPECT_EQ(cmp(nullptr, "b"), -'b');
    EXPECT_EQ(cmp("a", nullptr), 'a');
    EXPECT_EQ(cmp(nullptr, nullptr), 0);
  }
  EXPECT_LT(omra_osal_string_num_compare(nullptr, "b", 3), 0);
  EXPECT_EQ(omra_osal_case_ignore_string_compare("HeLLo", "hello"), 0);
  EXPECT_EQ(omra_osal_case_ignore_string_num_compare("HeLLo!", "hellO?", 5), 0);
  EXPECT_EQ(omra_osal_string_copy(nullptr, "x"), nullptr);
  EXPECT_EQ(omra_osal_string_get_length(nullptr), 0u);
  // The caller owns the returned text and gives it back with omra_osal_mem_free.
  char* up = omra_osal_convert_string_to_upper("abc-Zz1");
  ASSERT_NE(up, nullptr);
  EXPECT_STREQ(up, "ABC-ZZ1");
  omra_osal_mem_free(up);
  const char* s = "a/b/c";
  EXPECT_EQ(omra_osal_string_scan_string(s, '/'), s + 1);
  EXPECT_EQ(omra_osal_string_scan_string_rev(s, '/'), s + 3);
}

// node must stay the first member: the list hands back node pointers, and the test casts them
// straight to Item.
struct Item {
  OMRA_ListNode node;
  int id;
};

TEST(OsalList, QueueKeepsInsertionOrder) {
  OMRA_ListNode head;
  omra_osal_init_queue_head(&head);
  EXPECT_EQ(omra_osal_is_list_empty(&head), 1);
  EXPECT_EQ(omra_osal_remove_from_queue(&head), nullptr);
  Item items[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
  for (int i = 0; i < 3; i++) omra_osal_add_to_queue(&items[i].node, &head);
  omra_osal_list_add(&items[3].node, &head);  // to the front
  std::vector<int> order;
  while (OMRA_ListNode* n = omra_osal_remove_from_queue(&head)) {
    order.push_back(reinterpret_cast<Item*>(n)->id);
    EXPECT_EQ(n->psNext, nullptr);
  }
  EXPECT_EQ(order, std::vector<int>({3, 0, 1, 2}));
  EXPECT_EQ(omra_osal_is_list_empty(&head), 1);
}

class OsalFiles : public ::testing::Test {
 protected:
  void SetUp() override { hu_mkdirs("/data/osal", 0755); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next call looks at it.
  void write(const char* sys_path, const std::string& content) {
    std::ofstream(hu::path(sys_path), std::ios::binary) << content;
  }
  hu::test::TempRoot root;
};

TEST_F(OsalFiles, SizesExistenceAndThePathRoot) {
  hu::LogCapture cap;
  write("/data/osal/empty", "");
  write("/data/osal/five", "12345");
  EXPECT_EQ(omra_osal_get_file_size("/data/osal/empty"), 0);
  EXPECT_EQ(omra_osal_get_file_size("/data/osal/five"), 5);
  EXPECT_EQ(omra_osal_get_file_size("/data/osal/missing"), -1);
  EXPECT_TRUE(cap.contains("Unable to open the file\n", "OSAL_FILE"));
  EXPECT_EQ(omra_osal_get_file_size(nullptr), -1);
  EXPECT_EQ(omra_osal_file_check_existence("/data/osal/five"), 1);
  EXPECT_EQ(omra_osal_file_check_existence("/data/osal/missing"), 0);
  EXPECT_TRUE(cap.contains("File /data/osal/missing does not exist.\n", "OSAL_FILE"));

  FILE* f = omra_osal_fopen("/data/osal/out", "w");
  ASSERT_NE(f, nullptr);
  omra_osal_fprintf(f, "%d %s\n", 42, "x");
  omra_osal_fclose(f);
  // Opened by its full path under the root, to show that omra_osal_fopen mapped the system path
  // there.
  std::ifstream in(root.dir() + "/data/osal/out");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "42 x");
}

TEST_F(OsalFiles, EofAndErrorIndicatorsAreClearedAfterReading) {
  write("/data/osal/two", "ab");
  FILE* f = omra_osal_fopen("/data/osal/two", "r");
  ASSERT_NE(f, nullptr);
  char buf[8];
  // Asks for 8 bytes where only 2 are left: the short read is what sets the end-of-file indicator.
  EXPECT_EQ(omra_osal_fread(buf, 1, sizeof buf, f), 2u);
  EXPECT_NE(omra_osal_feof(f), 0);
  EXPECT_EQ(omra_osal_feof(f), 0);  // cleared until a read reaches the end again
  EXPECT_EQ(omra_osal_fread(buf, 1, sizeof buf, f), 0u);
  EXPECT_NE(omra_osal_feof(f), 0);
  omra_osal_fclose(f);

  f = omra_osal_fopen("/data/osal/w", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), EOF);  // reading a write-only stream sets the error indicator
  EXPECT_NE(omra_osal_ferror(f), 0);
  EXPECT_EQ(omra_osal_ferror(f), 0);
  EXPECT_EQ(ferror(f), 0);
  EXPECT_EQ(feof(f), 0);
  omra_osal_fclose(f);
}

TEST(OsalMisc, CeilTable) {
  // Negative and NaN inputs give 0 and too large ones the maximum, since a plain cast of NaN, -7
  // or 1e20 to uint32_t is undefined.
  const std::pair<float, uint32_t> cases[] = {{2.1f, 3},  {-0.5f, 0}, {3.0f, 3},         {0.0f, 0},
                                              {-7.0f, 0}, {0.2f, 1},  {NAN, 0},          {1e20f, UINT32_MAX}};
  for (auto [in, out] : cases) EXPECT_EQ(omra_osal_misc_math_ceil(in), out) << in;
}

TEST(OsalMisc, ExecStartsADetachedProgramThatLeavesNoZombie) {
  hu::test::TempRoot root;
  hu::LogCapture cap;
  std::string marker = root.dir() + "/ran";
  // The caller has one child at most while exec runs, and none afterwards.
  ASSERT_EQ(omra_osal_exec("/usr/bin/touch", "touch", marker.c_str(), nullptr), 0u);
  EXPECT_TRUE(osaltest::eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  errno = 0;
  // A child still running would give 0 and a zombie its pid; -1 with ECHILD means there is no
  // child at all. One left unreaped by an earlier test in this process would fail this too.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A program that cannot start costs the caller nothing either.
  EXPECT_EQ(omra_osal_exec("/usr/bin/osal-no-such-program", "x", nullptr), 0u);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

  EXPECT_EQ(omra_osal_exec(nullptr, "x", nullptr), OMRA_FAILURE);
  EXPECT_TRUE(cap.contains("Returning brcause NULL is passed as first arg\n", "OSAL_EXEC"));
  // The arguments start with the program's own name, so a null in that place is refused, while a
  // later one just ends the list.
  EXPECT_EQ(omra_osal_exec("/usr/bin/true", nullptr), OMRA_FAILURE);
  EXPECT_TRUE(cap.contains("Returning brcause NULL is passed as second arg\n", "OSAL_EXEC"));
}

TEST(OsalMisc, SystemCallWaitAndSignal) {
  EXPECT_EQ(omra_osal_system_call(nullptr), -1);
  // The result is a wait status, not the exit code: exit 3 arrives as 3 * 256 = 768.
  EXPECT_EQ(WEXITSTATUS(omra_osal_system_call("exit 3")), 3);
  EXPECT_EQ(omra_osal_wait(-1), -1);
  EXPECT_EQ(omra_osal_wait(0), 0);
  EXPECT_EQ(omra_osal_signal(SIGUSR1, nullptr), OMRA_INVALID_PARAM);
  // The handler is valid here, so the failure comes from the signal number.
  EXPECT_EQ(omra_osal_signal(-5, [](int) {}), OMRA_FAILURE);
}

}  // namespace
