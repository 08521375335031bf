// A whole projection session driven from Java through libprojjni against the
// scripted phone program over TCP on 127.0.0.1: create with an XML file and
// Wi-Fi information, the phone's connection, start, CONNECTED with the
// phone's discovery text, a surface before and after connecting, a key the
// phone bound, stop and destroy.
//
//   java ProjJniSessionTest PATH_TO_PROJPHONE_SCRIPT
import android.view.Surface;
import com.quelm.aapsdk.AapIface;
import com.quelm.aapsdk.AapSessionInfo;
import com.quelm.aapsdk.AapWifiInfo;
import com.quelm.aapsdk.IAapCallbacks;
import com.quelm.aapsdk.device.AapDevice;
import com.quelm.aapsdk.device.AapWiFiDevice;
import com.quelm.aapsdk.media.AapMediaData;
import com.quelm.aapsdk.media.AapMediaPlayBackStatus;
import com.quelm.aapsdk.navigation.AapNavigationData;
import com.quelm.aapsdk.phone.AapPhoneStatus;
import com.quelm.aapsdk.stream.AapProjectionData;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

public class ProjJniSessionTest {
  static final long WAIT_MS = 60000;

  /** Lines in arrival order, waited on with a time-out. */
  static class Lines {
    private final List<String> lines = new ArrayList<>();
    private int seen = 0;
    private final boolean print;
    private final String who;

    Lines(String who, boolean print) {
      this.who = who;
      this.print = print;
    }

    synchronized void add(String s) {
      if (print) System.out.println(String.format("%-9s %s", who, s));
      lines.add(s);
      notifyAll();
    }

    /** The next line at or after the last match that satisfies p. */
    synchronized String await(Predicate<String> p, String what) throws InterruptedException {
      final long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MS);
      for (;;) {
        for (int i = seen; i < lines.size(); i++) {
          if (p.test(lines.get(i))) {
            seen = i + 1;
            return lines.get(i);
          }
        }
        long left = TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime());
        if (left <= 0) throw new AssertionError("timed out waiting for " + what + "; seen " + lines);
        wait(left);
      }
    }
  }

  static final Lines app = new Lines("callback", true);
  static volatile AapSessionInfo connectedInfo;

  static class Callbacks implements IAapCallbacks {
    public void onSessionStatusCb(int s, AapSessionInfo i) {
      if (s == 0x302) connectedInfo = i;
      app.add("session status 0x" + Integer.toHexString(s) + " reason 0x" + Integer.toHexString(i.reason)
          + " description \"" + i.description + "\"");
    }
    public void onStreamRequestCb(int a, int b) { app.add("stream 0x" + Integer.toHexString(a) + " request 0x" + Integer.toHexString(b)); }
    public void onProjectionStatusCb(int s, AapProjectionData d) {
      app.add("projection 0x" + Integer.toHexString(s) + (d != null ? " resolution " + d.videoResolution : ""));
    }
    public void onNavigationStatusCb(int k, AapNavigationData d) { app.add("navigation 0x" + Integer.toHexString(k)); }
    public void onMediaBrowserCb(int k, AapMediaData d) { app.add("media browser"); }
    public void onPhoneStatusCb(AapPhoneStatus s) { app.add("phone status, " + s.calls.length + " call(s)"); }
    public void onMediaStatusCb(boolean m, AapMediaPlayBackStatus s) { app.add("media status " + m); }
    public void onNativeAppCb() { app.add("native app"); }
    public void onVendorExtensionEndPointCb(byte[] d) { app.add("vendor extension " + d.length + " bytes"); }
    public void onBugReportRequestCb(int v) { app.add("bug report " + v); }
    public void onBatteryStatusCb(int l, int t, boolean c) { app.add("battery " + l); }
    public void onCarConnectedDevRequestCb() { app.add("connected devices request"); }
    public void onPrepareDevForSwitchReqCb(AapDevice d) { app.add("switch to " + d.deviceName); }
    public void onBTPairingRequestCb(String mac, int t) { app.add("pairing request " + mac); }
    public void onBtAuthStatusCb(int s) { app.add("pairing status " + s); }
    public void onErrorCb(int c, String t) { app.add("error 0x" + Integer.toHexString(c) + " " + t); }
    public void onAudioStateCb(int s, int st) { app.add("audio 0x" + Integer.toHexString(s) + " state 0x" + Integer.toHexString(st)); }
    public void onNotificationCb(String t) { app.add("notification " + t); }
  }

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static int freePort() throws Exception {
    try (ServerSocket s = new ServerSocket(0)) {
      return s.getLocalPort();
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length < 1) throw new IllegalArgumentException("usage: ProjJniSessionTest PROJPHONE_SCRIPT");
    final String phoneProgram = args[0];
    Path dir = Files.createTempDirectory("projjni-session");
    check(ApiRecorder.writePki(dir.toString()), "credentials written");
    String xml = "<aap_attributes><head_unit>"
        + "<root_cert_file>" + dir + "/root.pem</root_cert_file>"
        + "<client_cert_file>" + dir + "/hu.pem</client_cert_file>"
        + "<private_key_file>" + dir + "/hu.key</private_key_file>"
        + "<input_devices><touch_screen><use_internally>true</use_internally>"
        + "<type>AAP_TOUCH_SCREEN_TYPE_CAPACITIVE</type><as_secondary_input>false</as_secondary_input></touch_screen>"
        + "<key_codes><value>AAP_KEYCODE_HOME</value><value>AAP_KEYCODE_BACK</value></key_codes>"
        + "</input_devices></head_unit></aap_attributes>\n";
    Path xmlFile = dir.resolve("hu.xml");
    Files.write(xmlFile, xml.getBytes(StandardCharsets.UTF_8));
    final long refs0 = ApiRecorder.globalRefs();

    AapIface iface = new AapIface();
    Surface before = new Surface();
    check(iface.registerSurface(0, before) == 0, "surface registered before the session");
    final int port = freePort();
    AapWifiInfo wifi = new AapWifiInfo();
    wifi.wifiApIpAddr = "127.0.0.1";
    wifi.wifiApPortNo = port;
    wifi.wifiBSSID = "02:00:00:00:00:01";
    wifi.wifiSSID = "bench-car";
    wifi.wifiPwd = "bench-secret";
    wifi.wifiSecurityMode = 8;
    int r = iface.aapCreateSession(xmlFile.toString(), new Callbacks(), wifi);
    check(r == 0, "create: " + r);
    System.out.println("app       session created, id 0x" + Long.toHexString(iface.mSessionID) + ", server on 127.0.0.1:" + port);
    check(iface.mSessionID != 0 && iface.mSessionHandle != 0, "ids written");

    Lines phone = new Lines("", true);
    Process p = new ProcessBuilder(phoneProgram, String.valueOf(port), "PhoneJ", dir.toString(), "--frames", "3",
        "--keys", "3,4").redirectErrorStream(true).start();
    Thread reader = new Thread(() -> {
      try (BufferedReader in = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line; (line = in.readLine()) != null;) phone.add(line);
      } catch (Exception e) {
        phone.add("reader: " + e);
      }
    });
    reader.start();
    try {
      app.await(s -> s.startsWith("session status 0x304"), "the phone's TCP connection");
      r = iface.aapStartSession(iface.mSessionID, new AapDevice("PhoneJ", "SER-J", 2, new AapWiFiDevice()), false, true, false);
      check(r == 0, "start: " + r);
      app.await(s -> s.startsWith("session status 0x301"), "CONNECTING");
      app.await(s -> s.startsWith("session status 0x302"), "CONNECTED");
      check(connectedInfo != null && "PhoneJ".equals(connectedInfo.description),
          "description is the phone's discovery text: " + (connectedInfo == null ? null : connectedInfo.description));
      check(ApiRecorder.sessionEvent() == 0x302, "session event kept");
      Surface after = new Surface();
      r = iface.registerSurface(iface.mSessionID, after);
      check(r == 0, "surface after connecting: " + r);
      // The video player may still hold the first window; the natives'
      // own release of it is checked against the recording table.
      phone.await(s -> s.contains("keys bound"), "the phone's key binding");
      r = iface.aapSendKeyNormal(iface.mSessionID, 3, true, 0);
      check(r == 0, "key: " + r);
      phone.await(s -> s.contains("key 3 down"), "the key at the phone");
      r = iface.aapStopSession(iface.mSessionID);
      check(r == 0, "stop: " + r);
      app.await(s -> s.startsWith("session status 0x0 "), "stopped");
      long ctx = iface.mSessionHandle;
      r = iface.aapDestroySession(iface.mSessionID, ctx);
      check(r == 0, "destroy: " + r);
      check(iface.mSessionID == 0, "mSessionID cleared");
      check(ApiRecorder.windowRefs(after.mNativeObject) == 0, "window released on destroy");
      check(ApiRecorder.globalRefs() == refs0, "no global reference left");
      System.out.println("app       session destroyed");
      check(p.waitFor(WAIT_MS, TimeUnit.MILLISECONDS), "phone program ended");
      check(p.exitValue() == 0, "phone program exit " + p.exitValue());
    } finally {
      if (p.isAlive()) p.destroyForcibly().waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
      reader.join(WAIT_MS);
      for (File f : dir.toFile().listFiles()) f.delete();
      dir.toFile().delete();
    }
    System.out.println("Java-driven projection session passed");
  }
}
