#pragma once
// Faults on simulated devices for a daemon a test starts with a preloaded
// simulation: the device-file seam's hu_dev_fail_next, set from the
// environment at load, since the test cannot reach into the child.
//
//   HU_SIM_DEV_FAULTS="PATH:KINDS:ERRNO:COUNT[;PATH:KINDS:ERRNO:COUNT...]"
//
// KINDS: "open", "read", "write", "ioctl", "mmap" joined by '+'; ERRNO a
// number; COUNT how many operations fail. The variable is removed once read,
// so the programs the daemon runs go without it.

// Sets the faults the variable names; the number set, or -1 (with a line on
// standard error) when it does not parse, in which case none is set.
int hu_sim_dev_faults_from_env(const char* name = "HU_SIM_DEV_FAULTS");
