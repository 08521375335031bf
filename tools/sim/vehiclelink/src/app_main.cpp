// sim-vlink-app CMD...: an application node casting text commands ("200",
// "210-258") to "node.micom", one message each. Non-zero if one is not delivered.
#include <hu/usage.h>
#include <vlinksim/peers.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// Every argument is checked before the first one is cast, so a malformed command returns 2 with
// nothing sent, while a failed cast only sets the status to 1 and the remaining commands still go
// out.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-vlink-app COMMAND...\n"
      "Casts each COMMAND (decimal text such as \"200\" or \"210-258\") to \"node.micom\"\n"
      "as an application node, one message each; status 1 if one is not delivered.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 2) return hu_usage_fail(kUsage);
  for (int i = 1; i < argc; i++) {
    // An empty argument fails at isdigit, because its first byte is the terminator; strspn alone
    // would accept it, 0 being its length.
    if (!isdigit((unsigned char)argv[i][0]) || strspn(argv[i], "0123456789-") != strlen(argv[i])) {
      fprintf(stderr, "sim-vlink-app: '%s' is not a command (digits, '-' between numbers)\n", argv[i]);
      return 2;
    }
  }
  int status = 0;
  for (int i = 1; i < argc; i++) {
    int r = vlinksim::castCommand(argv[i]);
    printf("command %s: %s\n", argv[i], r == 0 ? "delivered" : "not delivered");
    if (r != 0) status = 1;
  }
  fflush(stdout);
  return status;
}
