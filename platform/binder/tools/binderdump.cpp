// Lists the registered services, or dumps one to standard output.
//   hu-binderdump            list
//   hu-binderdump NAME [ARG...]
#include <binder/IServiceManager.h>
#include <hu/pathroot.h>
#include <hu/statusname.h>
#include <hu/usage.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace android;

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: hu-binderdump [NAME [ARG...]]\n"
      "Lists the services registered with the service manager of the root HU_ROOT, or\n"
      "dumps the service NAME (its dump gets the ARGs as they stand).\n";
  hu_usage_check(argc, argv, kUsage, "+");
  // Without a registry there is nothing to list: say so rather than list nothing.
  const std::string registry = hu::path("/dev/binder");
  struct stat sock;
  // Anything but a socket at that path, a plain file for instance, counts as no registry.
  if (stat(registry.c_str(), &sock) != 0 || !S_ISSOCK(sock.st_mode)) {
    fprintf(stderr, "hu-binderdump: no service manager at %s\n", registry.c_str());
    return 1;
  }
  sp<IServiceManager> sm = defaultServiceManager();
  if (argc < 2) {
    Vector<String16> names = sm->listServices();
    for (size_t i = 0; i < names.size(); i++) printf("%zu\t%s\n", i, String8(names[i]).string());
    return 0;
  }
  // checkService asks once and returns null for an unknown name, where getService would keep
  // trying for a while.
  sp<IBinder> b = sm->checkService(String16(argv[1]));
  if (b == nullptr) {
    fprintf(stderr, "hu-binderdump: no service '%s'\n", argv[1]);
    return 1;
  }
  std::vector<String16> args;
  // The service's own name is left out: "NAME -a" gives its dump the single argument "-a".
  for (int i = 2; i < argc; i++) args.push_back(String16(argv[i]));
  // The dump goes straight to descriptor 1, past stdio's buffer, so what is buffered must leave
  // first to stay in order.
  fflush(stdout);
  status_t st = b->dump(1, args);
  if (st != NO_ERROR) {
    // Failures go to standard error, which leaves standard output with nothing but the service's
    // text.
    fprintf(stderr, "hu-binderdump: dump of '%s' failed (%d, %s)\n", argv[1], st, hu::status_t_name(st));
    return 1;
  }
  return 0;
}
