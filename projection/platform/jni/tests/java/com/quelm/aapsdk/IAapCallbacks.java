package com.quelm.aapsdk;

import com.quelm.aapsdk.device.AapDevice;
import com.quelm.aapsdk.media.AapMediaData;
import com.quelm.aapsdk.media.AapMediaPlayBackStatus;
import com.quelm.aapsdk.navigation.AapNavigationData;
import com.quelm.aapsdk.phone.AapPhoneStatus;
import com.quelm.aapsdk.stream.AapProjectionData;

public interface IAapCallbacks {
  void onSessionStatusCb(int status, AapSessionInfo info);
  void onStreamRequestCb(int stream, int request);
  void onProjectionStatusCb(int status, AapProjectionData data);
  void onNavigationStatusCb(int kind, AapNavigationData data);
  void onMediaBrowserCb(int kind, AapMediaData data);
  void onPhoneStatusCb(AapPhoneStatus status);
  void onMediaStatusCb(boolean metadata, AapMediaPlayBackStatus status);
  void onNativeAppCb();
  void onVendorExtensionEndPointCb(byte[] data);
  void onBugReportRequestCb(int value);
  void onBatteryStatusCb(int level, int timeRemaining, boolean critical);
  void onCarConnectedDevRequestCb();
  void onPrepareDevForSwitchReqCb(AapDevice device);
  void onBTPairingRequestCb(String mac, int pairingType);
  void onBtAuthStatusCb(int status);
  void onErrorCb(int code, String text);
  void onAudioStateCb(int stream, int state);
  void onNotificationCb(String text);
}
