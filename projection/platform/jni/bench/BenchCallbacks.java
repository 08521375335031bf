import com.quelm.aapsdk.AapSessionInfo;
import com.quelm.aapsdk.IAapCallbacks;
import com.quelm.aapsdk.device.AapDevice;
import com.quelm.aapsdk.media.AapMediaData;
import com.quelm.aapsdk.media.AapMediaPlayBackStatus;
import com.quelm.aapsdk.navigation.AapNavigationData;
import com.quelm.aapsdk.phone.AapPhoneStatus;
import com.quelm.aapsdk.stream.AapProjectionData;

// The benchmark's application: counts the callbacks it gets.
public class BenchCallbacks implements IAapCallbacks {
  public volatile long count;

  public void onSessionStatusCb(int s, AapSessionInfo i) { count++; }
  public void onStreamRequestCb(int a, int b) { count++; }
  public void onProjectionStatusCb(int s, AapProjectionData d) { count++; }
  public void onNavigationStatusCb(int k, AapNavigationData d) { count++; }
  public void onMediaBrowserCb(int k, AapMediaData d) { count++; }
  public void onPhoneStatusCb(AapPhoneStatus s) { count++; }
  public void onMediaStatusCb(boolean m, AapMediaPlayBackStatus s) { count++; }
  public void onNativeAppCb() { count++; }
  public void onVendorExtensionEndPointCb(byte[] d) { count++; }
  public void onBugReportRequestCb(int v) { count++; }
  public void onBatteryStatusCb(int l, int t, boolean c) { count++; }
  public void onCarConnectedDevRequestCb() { count++; }
  public void onPrepareDevForSwitchReqCb(AapDevice d) { count++; }
  public void onBTPairingRequestCb(String mac, int t) { count++; }
  public void onBtAuthStatusCb(int s) { count++; }
  public void onErrorCb(int c, String t) { count++; }
  public void onAudioStateCb(int s, int st) { count++; }
  public void onNotificationCb(String t) { count++; }
}
