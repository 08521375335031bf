#include <appledevd/appledevd.h>
#include <appledevd/seams.h>
#include <appledevd/transports.h>
#include <iap1/iap1.h>

int main(int argc, char** argv) {
  g_appledevd_seams.iap1_handler_process = iap1_handler_process;
  appledevd_transports_install();
  return appledevd_main(argc, argv);
}
