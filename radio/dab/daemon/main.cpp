#include <dab/daemon.h>

int main() { return dab::DabMain(true); }
