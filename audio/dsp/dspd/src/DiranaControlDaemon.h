/*
 * Declares a socket listener that owns four commands and the audio service they act on. Each
 * command passes its name to FrameworkCommand, and the listener uses that name to choose whose
 * runCommand gets the request. Three commands hold the service directly, while DiranaClientCommand
 * reaches it through the daemon.
 */
#pragma once
// The command listener on the reserved socket "dspd" (sequence numbers on)
// with the commands "diranac", "mode", "volume" and "setting".
#include "DiranaService.h"

#include <sysutils/FrameworkCommand.h>
#include <sysutils/FrameworkListener.h>
#include <utils/RefBase.h>

namespace dspd {

class DiranaControlDaemon;

class DiranaClientCommand : public FrameworkCommand {
 public:
  explicit DiranaClientCommand(DiranaControlDaemon* daemon) : FrameworkCommand("diranac"), mDaemon(daemon) {}
  int runCommand(SocketClient* c, int argc, char** argv) override;

 private:
  // Not owned: the daemon deletes this command in its destructor and so outlives it.
  DiranaControlDaemon* mDaemon;
};

class AudioPathCommand : public FrameworkCommand {
 public:
  explicit AudioPathCommand(DiranaService* s) : FrameworkCommand("mode"), mService(s) {}
  int runCommand(SocketClient* c, int argc, char** argv) override;

 private:
  DiranaService* mService;
};

class VolumeCmd : public FrameworkCommand {
 public:
  explicit VolumeCmd(DiranaService* s) : FrameworkCommand("volume"), mService(s) {}
  int runCommand(SocketClient* c, int argc, char** argv) override;

 private:
  DiranaService* mService;
};

class SettingCmd : public FrameworkCommand {
 public:
  explicit SettingCmd(DiranaService* s) : FrameworkCommand("setting"), mService(s) {}
  int runCommand(SocketClient* c, int argc, char** argv) override;

 private:
  DiranaService* mService;
};

class DiranaControlDaemon : public FrameworkListener {
 public:
  explicit DiranaControlDaemon(const char* socketName = "dspd");
  ~DiranaControlDaemon() override;

  // Hands out a plain pointer without taking a reference, valid while the daemon lives.
  DiranaService* service() const { return mService.get(); }

 private:
  DiranaClientCommand* mClientCmd;
  AudioPathCommand* mPathCmd;
  VolumeCmd* mVolumeCmd;
  SettingCmd* mSettingCmd;
  // The counted reference that keeps the service alive for the commands' plain pointers.
  android::sp<DiranaService> mService;
};

}  // namespace dspd
