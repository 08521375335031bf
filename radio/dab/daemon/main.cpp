/*
 * Binds the tuning path first, then DabMain runs the daemon.
 */
#include <dab/daemon.h>
#include <dab/tuner.h>

int main() {
  dab::BindTuningPath();
  return dab::DabMain(true);
}
