#pragma once
// What init does with "ctl.start"/"ctl.stop": requests are appended to
// "/dev/__properties__/.ctl" under the path root (one "start NAME" or
// "stop NAME" line each); the bench's init (program hu-init) carries them out.
// In-process, a hook sees each request first.
#include <string>
#include <vector>
#include <functional>

namespace hu {

struct CtlRequest {
  std::string action;  // "start" or "stop"
  std::string service;
};

// Installs a hook called on every ctl request of this process (nullptr removes).
void set_ctl_hook(std::function<void(const CtlRequest&)> hook);
// Every ctl request recorded under the current root, oldest first.
std::vector<CtlRequest> ctl_requests();
// The same into `out`: 0, or the error that kept the file from being read
// (none recorded yet is 0 with none).
int read_ctl_requests(std::vector<CtlRequest>* out);

}  // namespace hu
