// Lists the registered services, or dumps one to standard output.
//   hu-binderdump            list
//   hu-binderdump NAME [ARG...]
#include <binder/IServiceManager.h>
#include <hu/statusname.h>

#include <cstdio>
#include <vector>

using namespace android;

int main(int argc, char** argv) {
  sp<IServiceManager> sm = defaultServiceManager();
  if (argc < 2) {
    Vector<String16> names = sm->listServices();
    for (size_t i = 0; i < names.size(); i++) printf("%zu\t%s\n", i, String8(names[i]).string());
    return 0;
  }
  sp<IBinder> b = sm->checkService(String16(argv[1]));
  if (b == nullptr) {
    fprintf(stderr, "hu-binderdump: no service '%s'\n", argv[1]);
    return 1;
  }
  std::vector<String16> args;
  for (int i = 2; i < argc; i++) args.push_back(String16(argv[i]));
  fflush(stdout);
  status_t st = b->dump(1, args);
  if (st != NO_ERROR) {
    fprintf(stderr, "hu-binderdump: dump of '%s' failed (%d, %s)\n", argv[1], st, hu::status_t_name(st));
    return 1;
  }
  return 0;
}
