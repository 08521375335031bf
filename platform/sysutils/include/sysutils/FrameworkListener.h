#pragma once
#include <sysutils/FrameworkCommand.h>
#include <sysutils/SocketListener.h>

#include <string>
#include <vector>

// Text commands: zero-terminated lines of blank-separated words (double
// quotes group, \" and \\ escape), at most 1024 bytes and 32 words. With
// sequence numbers the first word is the command's number and replies carry it.
// A line still without its zero when its client goes is no command: dropped.
class FrameworkListener : public SocketListener {
 public:
  static const int CMD_ARGS_MAX = 32;
  static const size_t CMD_LINE_MAX = 1024;

  explicit FrameworkListener(const char* socketName, bool withSeq = false);
  FrameworkListener(int sock);
  ~FrameworkListener() override;
  void registerCmd(FrameworkCommand* cmd);

 protected:
  bool onDataAvailable(SocketClient* c) override;
  void onClientGone(SocketClient* c) override;

 private:
  void dispatchCommand(SocketClient* c, const std::string& line);

  bool mWithSeq;
  std::vector<FrameworkCommand*> mCommands;
};
