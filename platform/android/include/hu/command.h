#pragma once
// Command-runner seam: where the system runs a shell line. On the host the
// default records and logs the line and runs nothing (such lines drive board
// pins and sysfs files); tests and the bench install a runner.
#ifdef __cplusplus
extern "C" {
#endif

// Runs (or records) a command line; returns the runner's status (0 default).
int hu_run_command(const char* line);

#ifdef __cplusplus
}
#include <functional>
#include <string>
#include <vector>
namespace hu {
void set_command_runner(std::function<int(const std::string&)> runner);
// Lines passed to hu_run_command in this process, oldest first.
std::vector<std::string> recorded_commands();
void clear_recorded_commands();
}  // namespace hu
#endif
