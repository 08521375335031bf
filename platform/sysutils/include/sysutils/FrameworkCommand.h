/*
 * Base of a named text command: the listener matches the name, then calls runCommand with the
 * words.
 */
#pragma once
#include <sysutils/SocketClient.h>

class FrameworkCommand {
 public:
  explicit FrameworkCommand(const char* cmd) : mCommand(cmd) {}
  virtual ~FrameworkCommand() = default;
  virtual int runCommand(SocketClient* c, int argc, char** argv) = 0;
  const char* getCommand() const { return mCommand; }

 private:
  /* Only the pointer is kept, so the string has to outlive the command; a literal does. */
  const char* mCommand;
};
