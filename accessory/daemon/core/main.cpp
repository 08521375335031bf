#include <appledevd/appledevd.h>

int main(int argc, char** argv) { return appledevd_main(argc, argv); }
