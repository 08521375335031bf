#pragma once
// Command lines of the project's own programs (simulators, bench programs,
// hu-* tools, the platform stand-ins): "--help" and "-h" print the program's
// usage on stdout and end it with status 0; an option it does not take, or
// one without its value, is named on stderr with the usage and ends it with
// status 2. Nothing else has happened by then: the check comes first in
// main(), before the sandbox guard. The usage text stays with each program;
// its first line is "usage: NAME ...".
//
// Header only, for C and C++ programs, with or without the platform library.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

// The program's name as messages give it: argv[0] without its folder.
static inline const char* hu_usage_name(const char* argv0) {
  const char* name = argv0 && *argv0 ? argv0 : "program";
  const char* slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

// The usage on stderr; returns 2, the status of a wrong command line
// ("return hu_usage_fail(kUsage);" where the arguments do not fit).
static inline int hu_usage_fail(const char* usage) {
  fputs(usage, stderr);
  return 2;
}

// An argument the program does not take: named on stderr with the usage;
// returns 2.
static inline int hu_usage_unexpected(const char* argv0, const char* arg, const char* usage) {
  fprintf(stderr, "%s: unexpected argument '%s'\n", hu_usage_name(argv0), arg ? arg : "");
  return hu_usage_fail(usage);
}

// `options` lists the options the program takes, separated by spaces; a name
// ending in '=' takes the next argument as its value ("--switch --frames=").
// A leading '+' ends the options at the first argument that is not one (the
// rest goes elsewhere as it stands, e.g. to a command). "--" ends them too.
// A lone "-" and a negative number are arguments, not options.
static inline void hu_usage_check(int argc, char* const* argv, const char* usage, const char* options) {
  const char* opts = options ? options : "";
  int stop_at_argument = 0;
  if (*opts == '+') {
    stop_at_argument = 1;
    opts++;
  }
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!strcmp(a, "--")) return;
    if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
      fputs(usage, stdout);
      exit(fflush(stdout) == 0 ? 0 : 1);
    }
    if (a[0] != '-' || a[1] == '\0' || isdigit((unsigned char)a[1])) {
      if (stop_at_argument) return;
      continue;
    }
    // Look the option up among the words of `opts`.
    size_t n = strlen(a);
    int known = 0, takes_value = 0;
    for (const char* w = opts; *w;) {
      while (*w == ' ') w++;
      size_t len = strcspn(w, " ");
      if (len && (len == n || (len == n + 1 && w[n] == '=')) && !strncmp(w, a, n)) {
        known = 1;
        takes_value = len == n + 1;
        break;
      }
      w += len;
    }
    const char* name = hu_usage_name(argv[0]);
    if (!known) {
      fprintf(stderr, "%s: unknown option '%s'\n", name, a);
      exit(hu_usage_fail(usage));
    }
    if (takes_value) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: option '%s' needs a value\n", name, a);
        exit(hu_usage_fail(usage));
      }
      i++;
    }
  }
}

// For a folder the command line names: 0 when `path` is one; otherwise says
// so on stderr ("NAME: PATH: no such folder") and returns 1.
static inline int hu_usage_need_folder(const char* argv0, const char* path) {
  struct stat st;
  const char* why;
  if (!path || !*path) why = "no folder given";
  else if (stat(path, &st) != 0) why = errno == ENOENT ? "no such folder" : strerror(errno);
  else if (!S_ISDIR(st.st_mode)) why = "not a folder";
  else return 0;
  fprintf(stderr, "%s: %s: %s\n", hu_usage_name(argv0), path ? path : "", why);
  return 1;
}

#ifdef __cplusplus
}
#endif
