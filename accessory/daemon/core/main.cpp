#include <appledevd/appledevd.h>
#include <iap1/iap1.h>

int main(int argc, char** argv) {
  appledevd_set_iap1_handler(iap1_handler_process);
  return appledevd_main(argc, argv);
}
