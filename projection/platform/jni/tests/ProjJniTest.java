// The natives of AapIface against a recording table in place of the SDK:
// the records they build, their results and log lines, the callbacks into
// Java, and that nothing is left behind.
import android.view.Surface;
import com.quelm.aapsdk.AapExtAttributes;
import com.quelm.aapsdk.AapIface;
import com.quelm.aapsdk.AapSessionInfo;
import com.quelm.aapsdk.AapVersionInfo;
import com.quelm.aapsdk.AapWifiInfo;
import com.quelm.aapsdk.IAapCallbacks;
import com.quelm.aapsdk.device.AapDevice;
import com.quelm.aapsdk.device.AapUSBDevice;
import com.quelm.aapsdk.device.AapWiFiDevice;
import com.quelm.aapsdk.input.AapTouchScreenInfo;
import com.quelm.aapsdk.media.AapMediaData;
import com.quelm.aapsdk.media.AapMediaPlayBackStatus;
import com.quelm.aapsdk.media.MediaPlaybackInfo;
import com.quelm.aapsdk.media.MediaPlaybackMetadata;
import com.quelm.aapsdk.navigation.AapNavigationData;
import com.quelm.aapsdk.navigation.NavigationStatusEvent;
import com.quelm.aapsdk.navigation.NextTurnDistance;
import com.quelm.aapsdk.navigation.NextTurnInfo;
import com.quelm.aapsdk.phone.AapPhoneStatus;
import com.quelm.aapsdk.stream.AapProjectionData;
import com.quelm.aapsdk.stream.AapVideoRes;
import com.quelm.aapsdk.vec.AapVecInfo;
import com.quelm.aapsdk.vec.AapVecService;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

public class ProjJniTest {
  static int failures = 0;
  static String group = "";

  static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.out.println("FAIL [" + group + "] " + what);
    }
  }

  static void eq(long want, long got, String what) {
    check(want == got, what + ": want " + want + " (0x" + Long.toHexString(want) + "), got " + got + " (0x"
        + Long.toHexString(got) + ")");
  }

  static ByteBuffer rec() {
    return ByteBuffer.wrap(ApiRecorder.record()).order(ByteOrder.LITTLE_ENDIAN);
  }

  static String cstr(ByteBuffer b, int off, int max) {
    int n = 0;
    while (n < max && b.get(off + n) != 0) n++;
    byte[] t = new byte[n];
    for (int i = 0; i < n; i++) t[i] = b.get(off + i);
    return new String(t, StandardCharsets.UTF_8);
  }

  static String rep(char c, int n) {
    return String.valueOf(c).repeat(n);
  }

  static final Map<String, Integer> L = new HashMap<>();

  static int off(String name) {
    Integer v = L.get(name);
    if (v == null) throw new IllegalStateException("no layout entry " + name);
    return v;
  }

  /** Records every callback as a line. */
  static class Calls implements IAapCallbacks {
    final List<String> lines = new ArrayList<>();
    final List<Object> objects = new ArrayList<>();

    void add(String s, Object o) {
      synchronized (this) {
        lines.add(s);
        objects.add(o);
      }
    }

    String last() {
      synchronized (this) {
        return lines.isEmpty() ? null : lines.get(lines.size() - 1);
      }
    }

    Object lastObject() {
      synchronized (this) {
        return objects.isEmpty() ? null : objects.get(objects.size() - 1);
      }
    }

    int count() {
      synchronized (this) {
        return lines.size();
      }
    }

    public void onSessionStatusCb(int s, AapSessionInfo i) { add("session " + Integer.toHexString(s), i); }
    public void onStreamRequestCb(int a, int b) { add("stream " + Integer.toHexString(a) + " " + Integer.toHexString(b), null); }
    public void onProjectionStatusCb(int s, AapProjectionData d) { add("projection " + Integer.toHexString(s), d); }
    public void onNavigationStatusCb(int k, AapNavigationData d) { add("nav " + Integer.toHexString(k), d); }
    public void onMediaBrowserCb(int k, AapMediaData d) { add("browser", d); }
    public void onPhoneStatusCb(AapPhoneStatus s) { add("phone", s); }
    public void onMediaStatusCb(boolean m, AapMediaPlayBackStatus s) { add("media " + m, s); }
    public void onNativeAppCb() { add("nativeapp", null); }
    public void onVendorExtensionEndPointCb(byte[] d) { add("vec " + d.length, d); }
    public void onBugReportRequestCb(int v) { add("bugreport " + v, null); }
    public void onBatteryStatusCb(int l, int t, boolean c) { add("battery " + l + " " + t + " " + c, null); }
    public void onCarConnectedDevRequestCb() { add("carconnected", null); }
    public void onPrepareDevForSwitchReqCb(AapDevice d) { add("switch", d); }
    public void onBTPairingRequestCb(String mac, int t) { add("pair " + mac + " " + t, null); }
    public void onBtAuthStatusCb(int s) { add("auth " + s, null); }
    public void onErrorCb(int c, String t) { add("error " + Integer.toHexString(c) + " " + t, null); }
    public void onAudioStateCb(int s, int st) { add("audio " + Integer.toHexString(s) + " " + Integer.toHexString(st), null); }
    public void onNotificationCb(String t) { add("notification " + t, null); }
  }

  static AapIface iface;
  static Calls calls;
  static final long ID = 0x8000002AL;

  static AapWifiInfo wifi() {
    AapWifiInfo w = new AapWifiInfo();
    w.wifiApIpAddr = "127.0.0.1";
    w.wifiApPortNo = 5277;
    w.wifiBSSID = "aa:bb:cc:dd:ee:ff";
    w.wifiSSID = "car-ap";
    w.wifiPwd = "s3cret-pass";
    w.wifiSecurityMode = 8;
    w.numChannels = 2;
    w.wifiChannels = new int[] {36, 149};
    return w;
  }

  // ------------------------------------------------------------ groups

  static void createAndDestroy() {
    group = "create and destroy";
    final long refs0 = ApiRecorder.globalRefs();
    ApiRecorder.reset();
    AapIface a = new AapIface();
    eq(0, a.aapCreateSession("/etc/hu.xml", new Calls(), wifi()), "create");
    ByteBuffer w = rec();
    check(cstr(w, 0, 128).equals("127.0.0.1"), "ip address");
    eq(5277, w.getInt(128), "port");
    check(cstr(w, 132, 128).equals("aa:bb:cc:dd:ee:ff"), "bssid");
    check(cstr(w, 260, 128).equals("car-ap"), "ssid");
    check(cstr(w, 388, 256).equals("s3cret-pass"), "password");
    eq(8, w.getInt(644), "security mode");
    eq(2, w.getInt(648), "channel count");
    eq(36, w.getInt(652), "channel 0");
    eq(149, w.getInt(656), "channel 1");
    eq(ID, a.mSessionID, "mSessionID zero-extended");
    check(a.mSessionHandle > 0 && a.mSessionHandle < 1000000, "mSessionHandle is a small table id: " + a.mSessionHandle);
    eq(1, ApiRecorder.contexts(), "one context");
    eq(refs0 + 14, ApiRecorder.globalRefs(), "14 global references while alive");
    check(!ApiRecorder.logContains("s3cret-pass"), "no password in the log");

    // An unknown context id is logged and treated as 0.
    ApiRecorder.reset();
    eq(0, a.aapDestroySession(a.mSessionID, 987654321L), "destroy, unknown context");
    check(ApiRecorder.logContains("Unknown session context"), "unknown context logged");
    eq(ID, a.mSessionID, "mSessionID kept for context 0");
    eq(1, ApiRecorder.contexts(), "context kept");

    // Busy (another destroy runs, whose callbacks may still use the
    // context) or out of memory (nothing destroyed): the context stays.
    for (int busy : new int[] {0x109, 0x103}) {
      ApiRecorder.setResult(busy);
      eq(busy, a.aapDestroySession(a.mSessionID, a.mSessionHandle), "destroy answers " + busy);
      eq(ID, a.mSessionID, "mSessionID kept for " + busy);
      eq(1, ApiRecorder.contexts(), "context kept for " + busy);
    }
    ApiRecorder.setResult(0x108);
    eq(0x108, a.aapDestroySession(a.mSessionID, a.mSessionHandle), "destroy returns the SDK status");
    eq(0, a.mSessionID, "mSessionID cleared");
    eq(0, ApiRecorder.contexts(), "context freed");
    eq(refs0, ApiRecorder.globalRefs(), "global references released");

    // A refused create releases everything it made.
    ApiRecorder.reset();
    ApiRecorder.setResult(0x102);
    AapIface b = new AapIface();
    eq(0x102, b.aapCreateSession(null, new Calls(), null), "failed create");
    eq(0, b.mSessionID, "no id");
    eq(0, ApiRecorder.contexts(), "no context left");
    eq(refs0, ApiRecorder.globalRefs(), "no global reference left");
    eq(0, ApiRecorder.arg(0), "no configuration path");
    check(ApiRecorder.record().length == 0, "no Wi-Fi record without a Wi-Fi object");

    ApiRecorder.reset();
    eq(-1, b.aapCreateSession("x", null, null), "null callbacks");
    check(ApiRecorder.logContains("Callback reference is NULL"), "null callbacks logged");
    eq(0, ApiRecorder.calls(), "nothing sent");

    // Wi-Fi texts: a null ends the record there; an over-long one refuses.
    ApiRecorder.reset();
    AapWifiInfo nw = wifi();
    nw.wifiSSID = null;
    eq(0, b.aapCreateSession(null, new Calls(), nw), "null SSID goes on");
    w = rec();
    check(cstr(w, 132, 128).equals("aa:bb:cc:dd:ee:ff"), "bssid before the null kept");
    eq(0, w.getInt(388), "password after the null stays empty");
    eq(0, w.getInt(648), "channel count after the null stays zero");
    eq(0, b.aapDestroySession(b.mSessionID, b.mSessionHandle), "destroy");
    Object[][] longTexts = {
        {"ip", "Couldn't copy IP address"}, {"bssid", "Couldn't copy BSSID"},
        {"ssid", "Couldn't copy SSID"}, {"pwd", "Couldn't copy wifi password"}};
    for (Object[] c : longTexts) {
      ApiRecorder.reset();
      AapWifiInfo lw = wifi();
      switch ((String) c[0]) {
        case "ip": lw.wifiApIpAddr = rep('1', 128); break;
        case "bssid": lw.wifiBSSID = rep('b', 128); break;
        case "ssid": lw.wifiSSID = rep('s', 128); break;
        default: lw.wifiPwd = rep('p', 256); break;
      }
      eq(0x101, b.aapCreateSession(null, new Calls(), lw), "over-long " + c[0]);
      check(ApiRecorder.logContains((String) c[1]), "logged " + c[1]);
      check(!ApiRecorder.logContains(rep('p', 40)), "password never logged");
      eq(0, ApiRecorder.calls(), "nothing sent for " + c[0]);
    }
    // More channels than the record holds: ten copied, never more.
    ApiRecorder.reset();
    AapWifiInfo many = wifi();
    many.numChannels = 12;
    many.wifiChannels = new int[] {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    eq(0, b.aapCreateSession(null, new Calls(), many), "12 channels");
    w = rec();
    eq(10, w.getInt(652 + 36), "tenth channel");
    eq(692, w.capacity(), "record size");
    b.aapDestroySession(b.mSessionID, b.mSessionHandle);
    // A count above the array: only the array's own entries.
    ApiRecorder.reset();
    AapWifiInfo shortArr = wifi();
    shortArr.numChannels = 5;
    eq(0, b.aapCreateSession(null, new Calls(), shortArr), "count above array");
    w = rec();
    eq(149, w.getInt(656), "second channel");
    eq(0, w.getInt(660), "nothing past the array");
    b.aapDestroySession(b.mSessionID, b.mSessionHandle);
    ApiRecorder.reset();
    AapWifiInfo nullArr = wifi();
    nullArr.wifiChannels = null;
    eq(0x101, b.aapCreateSession(null, new Calls(), nullArr), "null channel array with a count");
    eq(refs0, ApiRecorder.globalRefs(), "no global reference left at the end");
    eq(0, ApiRecorder.contexts(), "no context left at the end");
  }

  static void natives() {
    group = "natives";
    // Touch: action mapping, arrays at their own length, the SDK's status.
    int[][] actions = {{0, 1}, {1, 2}, {2, 3}, {5, 4}, {6, 5}, {3, 1}, {-7, 1}};
    for (int[] c : actions) {
      ApiRecorder.reset();
      eq(0, iface.aapSendTouchInput(ID, 1, new int[] {10, 20}, new int[] {30, 40}, new int[] {0, 1}, c[0], 1), "touch");
      ByteBuffer t = rec();
      eq(c[1], t.getInt(128), "touch action " + c[0]);
      eq(2, t.getInt(4), "pointer count");
      eq(20, t.getInt(8 + 4), "x[1]");
      eq(40, t.getInt(48 + 4), "y[1]");
      eq(1, t.getInt(88 + 4), "id[1]");
      eq(1, t.getInt(132), "action index");
    }
    ApiRecorder.reset();
    ApiRecorder.setResult(0x10D);
    eq(0x10D, iface.aapSendTouchInput(ID, 1, new int[] {1}, new int[] {2}, new int[] {0}, 0, 0),
        "touch returns the SDK status");
    ApiRecorder.reset();
    int[] eleven = new int[11];
    for (int i = 0; i < 11; i++) eleven[i] = i + 1;
    eq(0x101, iface.aapSendTouchInput(ID, 1, eleven, eleven, eleven, 0, 0), "11 pointers refused by the SDK");
    ByteBuffer t11 = rec();
    eq(11, t11.getInt(4), "count stays the x length");
    eq(10, t11.getInt(8 + 36), "tenth x");
    eq(1, t11.getInt(48), "y starts after ten x");
    ApiRecorder.reset();
    eq(0, iface.aapSendTouchInput(ID, 1, new int[] {1, 2, 3}, new int[] {4}, new int[] {}, 0, 0), "short y and ids");
    ByteBuffer ts = rec();
    eq(0, ts.getInt(48 + 4), "y past its array stays 0");
    for (int which = 0; which < 3; which++) {
      ApiRecorder.reset();
      int[] a = {1};
      eq(0x101, iface.aapSendTouchInput(ID, 1, which == 0 ? null : a, which == 1 ? null : a, which == 2 ? null : a, 0, 0),
          "null touch array " + which);
      eq(0, ApiRecorder.calls(), "nothing sent");
    }

    // Keys.
    Object[][] keys = {{"normal", 0xE00}, {"long", 0xE01}, {"relative", 0xE02}, {"absolute", 0xE03}};
    for (Object[] k : keys) {
      ApiRecorder.reset();
      String kind = (String) k[0];
      int r = kind.equals("normal") ? iface.aapSendKeyNormal(ID, 19, true, 0x41)
          : kind.equals("long") ? iface.aapSendKeyLongPress(ID, 23, 7)
          : kind.equals("relative") ? iface.aapSendKeyRelative(ID, 65536, -3)
          : iface.aapSendKeyAbsolute(ID, 5, 99);
      eq(0, r, "key " + kind);
      ByteBuffer b = rec();
      eq((Integer) k[1], b.getInt(0), kind + " kind");
      eq(ID, ApiRecorder.arg(0), "handle passed");
      if (kind.equals("normal")) {
        eq(19, b.getInt(4), "code");
        eq(1, b.get(8), "pressed byte");
        eq(0x41, b.getInt(12), "meta state");
      } else if (kind.equals("relative")) {
        eq(-3, b.getInt(8), "delta");
        eq(0, b.getInt(12), "no meta state");
      }
    }

    // Start: a Wi-Fi device carries no ids; a USB one does; refusals.
    ApiRecorder.reset();
    eq(0, iface.aapStartSession(ID, new AapDevice("Pixel", "SER1", 2, new AapUSBDevice(0x18D1, 0x4EE1)), true, false, true),
        "start Wi-Fi device");
    ByteBuffer s = rec();
    eq(2, s.getInt(20), "device type");
    check(cstr(s, 24, 64).equals("Pixel"), "device name");
    check(cstr(s, 88, 64).equals("SER1"), "serial");
    eq(0, s.getShort(152), "no vendor id for Wi-Fi");
    eq(0, s.getShort(154), "no product id for Wi-Fi");
    eq(0, s.get(16), "auto video start");
    eq(1, s.get(17), "session byte");
    eq(1, s.get(296), "probe only");
    ApiRecorder.reset();
    eq(0, iface.aapStartSession(ID, new AapDevice("Phone", "S", 1, new AapUSBDevice(0x18D1, 0x14EE1)), false, true, false),
        "start USB");
    s = rec();
    eq(0x18D1, s.getShort(152) & 0xFFFF, "vendor id");
    eq(0x4EE1, s.getShort(154) & 0xFFFF, "product id as 16 bits");
    eq(1, s.get(16), "auto video");
    ApiRecorder.reset();
    ApiRecorder.setResult(0x117);
    eq(0x117, iface.aapStartSession(ID, new AapDevice("P", "S", 2, new AapWiFiDevice()), false, false, false), "start status");
    check(ApiRecorder.logContains("start session failed"), "failed start logged");
    Object[][] badDevices = {
        {new AapDevice(null, "S", 2, null), 0x101, "Device name is null"},
        {new AapDevice("P", null, 2, null), 0x101, "Device serial ID is null"},
        {new AapDevice(rep('n', 64), "S", 2, null), 0x101, "Couldn't copy device name"},
        {new AapDevice("P", rep('s', 64), 2, null), 0x101, "Couldn't copy serial number"},
        {new AapDevice("P", "S", 1, null), -1, "Failed to get object field ID for usb device object"},
        {null, 0x101, "Device object is null"}};
    for (Object[] c : badDevices) {
      ApiRecorder.reset();
      eq((Integer) c[1], iface.aapStartSession(ID, (AapDevice) c[0], false, false, false), (String) c[2]);
      check(ApiRecorder.logContains((String) c[2]), "logged " + c[2]);
      eq(0, ApiRecorder.calls(), "nothing sent: " + c[2]);
    }
    ApiRecorder.reset();
    eq(0, iface.aapStartSession(ID, new AapDevice(rep('n', 63), rep('s', 63), 2, null), false, false, false), "63 characters fit");

    // Actions.
    ApiRecorder.reset();
    eq(0, iface.aapSendMediaPath(ID, 3, "/music/a.mp3"), "media path");
    ByteBuffer m = rec();
    eq(0xB00, m.getInt(0), "media target");
    eq(3, m.getInt(4), "action");
    check(cstr(m, 8, 256).equals("/music/a.mp3"), "path");
    eq(2048, m.capacity(), "action record");
    Object[][] badActions = {
        {"path", null, null, 0x101, "Media path is null"},
        {"path", rep('p', 256), null, 0x101, "Couldn't copy media path"},
        {"phone", null, "123", 0x101, "Caller ID or caller number is null"},
        {"phone", "Ann", null, 0x101, "Caller ID or caller number is null"},
        {"phone", "Ann", rep('1', 20), 0x101, "Couldn't copy caller number"},
        {"phone", rep('a', 30), "123", 0x101, "Couldn't copy caller ID"}};
    for (Object[] c : badActions) {
      ApiRecorder.reset();
      int r = c[0].equals("path") ? iface.aapSendMediaPath(ID, 1, (String) c[1])
                                  : iface.aapSendPhoneAction(ID, 1, (String) c[1], (String) c[2]);
      eq((Integer) c[3], r, (String) c[4]);
      check(ApiRecorder.logContains((String) c[4]), "logged " + c[4]);
      eq(0, ApiRecorder.calls(), "nothing sent");
    }
    ApiRecorder.reset();
    eq(0, iface.aapSendPhoneAction(ID, 2, rep('a', 29), rep('1', 19)), "phone action at the limits");
    m = rec();
    eq(0xB01, m.getInt(0), "phone target");
    check(cstr(m, 8, 20).equals(rep('1', 19)), "caller number first");
    check(cstr(m, 28, 30).equals(rep('a', 29)), "caller id after it");

    // Bluetooth authentication: the NUL counted, the text never logged.
    ApiRecorder.reset();
    eq(0, iface.aapSendBtAuthenticationData(ID, "739201", 5), "auth data");
    eq(7, ApiRecorder.arg(1), "length with the NUL");
    eq(5, ApiRecorder.arg(2), "pairing type");
    check(!ApiRecorder.logContains("739201"), "auth text not logged");
    ApiRecorder.reset();
    eq(0x101, iface.aapSendBtAuthenticationData(ID, null, 5), "null auth data");
    check(ApiRecorder.logContains("BT authentication data is null"), "null auth logged");

    // Supported device list.
    ApiRecorder.reset();
    AapDevice[] list = {new AapDevice("A", "SA", 1, new AapUSBDevice(1, 2)), new AapDevice("B", "SB", 2, new AapWiFiDevice())};
    eq(0, iface.aapsendAAPSupportedDeviceList(ID, 2, list, true, false), "device list");
    ByteBuffer d = rec();
    eq(2, ApiRecorder.arg(1), "count");
    eq(1, ApiRecorder.arg(2), "unsolicited");
    eq(0, ApiRecorder.arg(3), "second flag");
    eq(1, d.getInt(0), "first type");
    check(cstr(d, 4, 64).equals("A"), "first name");
    eq(2, d.getShort(134), "first product id");
    eq(2, d.getInt(136), "second type");
    check(cstr(d, 136 + 68, 64).equals("SB"), "second serial");
    Object[][] badLists = {
        {3, list, "Device count 3 outside its array of 2"},
        {1, new AapDevice[] {new AapDevice(rep('x', 64), "S", 2, null)}, "Couldn't copy device name"},
        {1, new AapDevice[] {new AapDevice("x", rep('s', 64), 2, null)}, "Couldn't copy serial number"},
        {0, null, "Device list is null"}};
    for (Object[] c : badLists) {
      ApiRecorder.reset();
      eq(0x101, iface.aapsendAAPSupportedDeviceList(ID, (Integer) c[0], (AapDevice[]) c[1], false, false), (String) c[2]);
      check(ApiRecorder.logContains((String) c[2]), "logged " + c[2]);
      eq(0, ApiRecorder.calls(), "nothing sent");
    }

    // Version into AapVersionInfo.
    ApiRecorder.reset();
    AapVersionInfo v = new AapVersionInfo();
    eq(0, iface.aapGetSDKVersion(v), "version");
    check(v.values != null, "setVersionInfo called");
    if (v.values != null) {
      int[] want = {8, 0, 5, 4, 5, 1, 2026, 12, 13};
      for (int i = 0; i < 9; i++) eq(want[i], v.values[i], "version value " + i);
    }
    check(new String(v.rcvMajor, 0, 4, StandardCharsets.US_ASCII).equals("1.22"), "rcvMajor");
    check(new String(v.rcvMid, StandardCharsets.US_ASCII).equals("ABCDE"), "rcvMid");
    eq('7', v.rcvMinor[0], "rcvMinor");

    // Small natives: scalar arguments through unchanged.
    ApiRecorder.reset();
    eq(0, iface.aapsendStreamFocus(ID, 0xA03, 0x900, true), "focus");
    eq(0xA03, ApiRecorder.arg(1), "focus stream");
    eq(0x900, ApiRecorder.arg(2), "focus state");
    eq(1, ApiRecorder.arg(3), "unsolicited");
    eq(0, iface.aapAudioSetup(ID, 0xA02, true), "audio setup");
    eq(1, ApiRecorder.arg(2), "ready");
    eq(0, iface.aapsetCertificateVerificationTime(ID, 1700000000), "cert time");
    eq(1700000000, ApiRecorder.arg(1), "time");
    eq(0, iface.aapsendReadyToSwitch(ID, 1), "ready to switch");
    eq(0, iface.aapSendCallAvailabilityStatus(ID, true), "call availability");
    eq(0, iface.aapSendBtReadyToPair(ID, true), "ready to pair");
    eq(0, iface.aapGetAttributes(), "get attributes does nothing");
    ApiRecorder.reset();
    eq(0, iface.aapUpdateTouchPadSensitivity(ID, null), "null sensitivity");
    eq(0, ApiRecorder.calls(), "null sensitivity sends nothing");
    com.quelm.aapsdk.input.AapTouchPadSensitivity tps = new com.quelm.aapsdk.input.AapTouchPadSensitivity();
    tps.touchPadSenstivity = 6;
    eq(0, iface.aapUpdateTouchPadSensitivity(ID, tps), "sensitivity");
    eq(6, rec().getInt(0), "sensitivity value");
    // Vendor-extension data: the given length, never past the array.
    ApiRecorder.reset();
    eq(0, iface.aapSendVECdata(ID, new byte[] {1, 2, 3, 4}, 3), "VEC data");
    eq(3, ApiRecorder.record().length, "three bytes");
    ApiRecorder.reset();
    eq(0x101, iface.aapSendVECdata(ID, new byte[] {1, 2}, 3), "VEC length above the array");
    eq(0x101, iface.aapSendVECdata(ID, null, 0), "null VEC data");
    eq(0, ApiRecorder.calls(), "nothing sent");
  }

  static void vehicle() {
    group = "vehicle data";
    // {sensor type, record size, offset/value pairs...}; each native's
    // arguments are chosen so a swap shows.
    Object[][] cases = {
        {"location", 1, 48},
        {"compass", 2, 24}, {"speed", 3, 12}, {"rpm", 4, 4}, {"odometer", 5, 12}, {"fuel", 6, 20},
        {"parking", 7, 1}, {"gear", 8, 4}, {"night", 10, 1}, {"env", 11, 24}, {"hvac", 12, 16},
        {"driving", 13, 4}, {"deadreck", 14, 28}, {"passenger", 15, 1}, {"door", 16, 12}, {"light", 17, 20},
        {"tire", 18, 20}, {"accel", 19, 24}, {"gyro", 20, 24}, {"gps", 21, 864}, {"toll", 22, 1}, {"sensorerr", 23, 8}};
    for (Object[] c : cases) {
      String n = (String) c[0];
      ApiRecorder.reset();
      int r;
      switch (n) {
        case "location": r = iface.aapSendLocationData(ID, 0x1122334455667788L, 0x7FFFFFFF00000005L, -2L, true, 11, false, 12, true, 13, true, 14); break;
        case "compass": r = iface.aapSendCompassData(ID, true, 1, false, 2, true, 3); break;
        case "speed": r = iface.aapSendSpeedData(ID, 1000, true, false, true, 7); break;
        case "rpm": r = iface.aapSendRpmData(ID, 3000); break;
        case "odometer": r = iface.aapSendOdometerData(ID, 123456, true, 42); break;
        case "fuel": r = iface.aapSendFuelData(ID, true, 1, false, true, true, 6); break;
        case "parking": r = iface.aapSendParkingBrakeData(ID, true); break;
        case "gear": r = iface.aapSendGearData(ID, 0xF03); break;
        case "night": r = iface.aapSendNightData(ID, true); break;
        case "env": r = iface.aapSendEnvironmentData(ID, true, 1, false, 2, true, 3); break;
        case "hvac": r = iface.aapSendHvacData(ID, true, 1, false, 2); break;
        case "driving": r = iface.aapSendDrivingStatus(ID, 31); break;
        case "deadreck": r = iface.aapSendDeadReckData(ID, true, -5, new int[] {10, 20, 30, 40, 50, 60}); break;
        case "passenger": r = iface.aapSendPassengerData(ID, true); break;
        case "door": r = iface.aapSendDoorData(ID, true, false, new boolean[] {true, false, true}, false, true); break;
        case "light": r = iface.aapSendLightData(ID, true, 1, false, true, true, 6); break;
        case "tire": r = iface.aapSendTirePressureData(ID, new int[] {220, 221}); break;
        case "accel": r = iface.aapSendAcclerometerData(ID, true, 1, false, 2, true, 3); break;
        case "gyro": r = iface.aapSendGyroScopeData(ID, false, 4, true, 5, false, 6); break;
        case "gps": {
          int[] a = new int[60];
          for (int i = 0; i < 60; i++) a[i] = i + 1;
          r = iface.aapSendGpsData(ID, 9, true, 3, a, new int[] {100, 200}, new boolean[] {true, false, true},
              new int[] {7}, new int[] {});
          break;
        }
        case "toll": r = iface.aapSendTollCardData(ID, true); break;
        default: r = iface.aapSendSensorErrData(ID, 2, 7); break;
      }
      eq(0, r, n);
      eq((Integer) c[1], ApiRecorder.arg(1), n + " sensor type");
      eq((Integer) c[2], ApiRecorder.arg(2), n + " record size");
      ByteBuffer b = rec();
      eq((Integer) c[2], b.capacity(), n + " bytes");
      switch (n) {
        case "location":
          eq(0x1122334455667788L, b.getLong(0), "time stamp");
          eq(5, b.getInt(8), "first coordinate cut to 32 bits");
          eq(-2, b.getInt(12), "second coordinate");
          eq(1, b.get(16), "pair 1 flag"); eq(11, b.getInt(20), "pair 1");
          eq(0, b.get(24), "pair 2 flag"); eq(12, b.getInt(28), "pair 2");
          eq(14, b.getInt(44), "pair 4");
          break;
        case "compass": case "accel":
          eq(1, b.get(0), "a"); eq(1, b.getInt(4), "b"); eq(0, b.get(8), "c"); eq(2, b.getInt(12), "d");
          eq(1, b.get(16), "e"); eq(3, b.getInt(20), "f");
          break;
        case "gyro":
          eq(0, b.get(0), "a"); eq(4, b.getInt(4), "b"); eq(1, b.get(8), "c"); eq(5, b.getInt(12), "d");
          eq(0, b.get(16), "e"); eq(6, b.getInt(20), "f");
          break;
        case "speed":
          eq(1000, b.getInt(0), "speed"); eq(1, b.get(4), "flag"); eq(0, b.get(5), "value byte");
          eq(1, b.get(6), "second flag"); eq(7, b.getInt(8), "second value");
          break;
        case "rpm": eq(3000, b.getInt(0), "rpm"); break;
        case "odometer": eq(123456, b.getInt(0), "total"); eq(1, b.get(4), "flag"); eq(42, b.getInt(8), "trip"); break;
        case "fuel": case "light":
          // (a, b) first, then (e, f), then c and d.
          eq(1, b.get(0), "a"); eq(1, b.getInt(4), "b"); eq(1, b.get(8), "e"); eq(6, b.getInt(12), "f");
          eq(0, b.get(16), "c"); eq(1, b.get(17), "d");
          break;
        case "parking": case "night": case "passenger": case "toll": eq(1, b.get(0), "byte"); break;
        case "gear": eq(0xF03, b.getInt(0), "gear"); break;
        case "env":
          // (c, d), (a, b), (e, f).
          eq(0, b.get(0), "c"); eq(2, b.getInt(4), "d"); eq(1, b.get(8), "a"); eq(1, b.getInt(12), "b");
          eq(1, b.get(16), "e"); eq(3, b.getInt(20), "f");
          break;
        case "hvac": eq(0, b.get(0), "c"); eq(2, b.getInt(4), "d"); eq(1, b.get(8), "a"); eq(1, b.getInt(12), "b"); break;
        case "driving": eq(31, b.getInt(0), "status"); break;
        case "deadreck":
          eq(1, b.get(0), "flag"); eq(-5, b.getInt(4), "angle"); eq(10, b.getInt(8), "wheel 0");
          eq(40, b.getInt(20), "wheel 3"); eq(6, b.getInt(24), "count is the array length");
          break;
        case "door":
          eq(1, b.get(0), "a"); eq(0, b.get(1), "b"); eq(0, b.get(2), "c"); eq(1, b.get(3), "d");
          eq(1, b.get(4), "door 0"); eq(0, b.get(5), "door 1"); eq(1, b.get(6), "door 2"); eq(0, b.get(7), "door 3");
          eq(3, b.getInt(8), "door count");
          break;
        case "tire": eq(220, b.getInt(0), "tire 0"); eq(221, b.getInt(4), "tire 1"); eq(0, b.getInt(8), "tire 2"); eq(2, b.getInt(16), "count"); break;
        case "gps":
          eq(9, b.getInt(0), "first"); eq(1, b.get(4), "flag"); eq(3, b.getInt(8), "satellite count");
          eq(1, b.getInt(12), "first array [0]"); eq(50, b.getInt(12 + 49 * 4), "first array capped at 50");
          eq(100, b.getInt(212), "second [0]"); eq(200, b.getInt(216), "second [1]"); eq(0, b.getInt(220), "second past its length");
          eq(1, b.get(412), "used 0"); eq(0, b.get(413), "used 1"); eq(1, b.get(414), "used 2"); eq(0, b.get(415), "used past its length");
          eq(7, b.getInt(464), "third [0]"); eq(0, b.getInt(468), "third past its length"); eq(0, b.getInt(664), "fourth empty");
          break;
        case "sensorerr": eq(7, b.getInt(0), "sensor type first"); eq(2, b.getInt(4), "error type second"); break;
        default: break;
      }
    }
    // Null arrays send nothing.
    ApiRecorder.reset();
    eq(0x101, iface.aapSendTirePressureData(ID, null), "null pressures");
    eq(0x101, iface.aapSendDoorData(ID, true, true, null, true, true), "null doors");
    eq(0x101, iface.aapSendDeadReckData(ID, true, 1, null), "null wheels");
    eq(0x101, iface.aapSendGpsData(ID, 1, true, 1, new int[1], null, new boolean[1], new int[1], new int[1]), "null GPS array");
    eq(0, ApiRecorder.calls(), "nothing sent for null arrays");
  }

  static int setAttrs(String make, String display, String mac, int[] pairing, boolean vecFlag, AapVecInfo vec) {
    return iface.aapSetAttributes(ID, make, "Model", "VIN", "2026", display, "build-7", "1.2.3", 1, pairing, mac,
        new int[] {1, 2, 13}, new int[] {1, 10}, new int[] {2}, 15, 3, 800, vecFlag, vec);
  }

  static AapExtAttributes ext() {
    AapExtAttributes e = new AapExtAttributes();
    e.sslRootCertLen = 3;
    e.sslRootCert = new byte[] {1, 2, 3, 4};
    e.sslClientCertLen = 1;
    e.sslClientCert = new byte[] {9};
    e.sslClientKeyLen = 2;
    e.sslClientKey = new byte[] {5, 6};
    e.huMake = "Acme";
    e.huModel = "HU-9";
    e.displayWidth = 1280;
    e.displayHeight = 720;
    e.displayParE4 = 10000;
    e.numInputDev = 1;
    e.inputDevType = new int[] {1};
    AapTouchScreenInfo ts = new AapTouchScreenInfo();
    ts.touchScreenType = 1;
    ts.devicePath = "/dev/input/event2";
    ts.bInternal = true;
    e.touchScreenInfo = ts;
    e.numVideoReslns = 1;
    AapVideoRes vr = new AapVideoRes();
    vr.projData = new AapProjectionData(2);
    vr.density = 160;
    vr.realDensity = 170;
    e.videoReslns = new AapVideoRes[] {vr};
    e.videoCodec = 1;
    e.videoFps = 30;
    e.mediaAudioCodec = 1;
    e.mediaBps = 16;
    e.mediaDeviceID = "media0";
    e.guidanceDeviceID = "guide0";
    e.micDeviceID = "mic0";
    e.numSubscription = 2;
    e.subscriptionList = new int[] {1, 2};
    return e;
  }

  /** An extended-attributes class lacking a field: the native looks fields up by name. */
  static void attributes() {
    group = "attributes";
    for (String e : ApiRecorder.layout().split(";")) {
      if (e.isEmpty()) continue;
      String[] kv = e.split("=");
      L.put(kv[0], Integer.parseInt(kv[1]));
    }
    ApiRecorder.reset();
    eq(0, setAttrs("Acme", "Dash", "00:11:22:33:44:55", new int[] {1, 2}, true, null), "set attributes");
    ByteBuffer a = rec();
    check(cstr(a, off("a.vehicle_make"), 256).equals("Acme"), "make");
    check(cstr(a, off("a.vehicle_id"), 256).equals("VIN"), "vehicle id");
    check(cstr(a, off("a.vehicle_model_year"), 256).equals("2026"), "year");
    check(cstr(a, off("a.display_name"), 256).equals("Dash"), "display name");
    check(cstr(a, off("a.bt_mac_addr"), 256).equals("00:11:22:33:44:55"), "BT address");
    eq(2, a.getInt(off("a.num_pairing_methods")), "pairing count");
    eq(3, a.getInt(off("a.num_sensors")), "sensor count");
    eq(13, a.getInt(off("a.sensors") + 8), "third sensor");
    eq(15, a.getInt(off("a.session_config")), "session config");
    eq(800, a.getInt(off("a.viewing_distance")), "viewing distance");
    eq(1, a.get(off("a.vec_present")), "vec flag");

    ApiRecorder.reset();
    eq(0, setAttrs("Acme", null, "mac", new int[] {1}, false, null), "null display name");
    eq(0, rec().get(off("a.display_name")), "display name empty");
    Object[][] refused = {{null, "mac", "Set attributes got a null value"}, {"Acme", null, "Set attributes got a null value"},
        {rep('m', 256), "mac", "Couldn't copy vehicle make"}, {"Acme", rep('x', 256), "Couldn't copy BT MAC ID"}};
    for (Object[] c : refused) {
      ApiRecorder.reset();
      eq(0x101, setAttrs((String) c[0], "D", (String) c[1], new int[] {1}, false, null), (String) c[2]);
      check(ApiRecorder.logContains((String) c[2]), "logged " + c[2]);
      eq(0, ApiRecorder.calls(), "nothing sent");
    }
    ApiRecorder.reset();
    eq(0x101, setAttrs("Acme", "D", "mac", null, false, null), "null pairing array");
    eq(0, ApiRecorder.calls(), "nothing sent");
    ApiRecorder.reset();
    eq(0, setAttrs("Acme", "D", "mac", new int[] {1, 2, 3, 4, 5, 6}, false, null), "six pairing methods");
    a = rec();
    eq(6, a.getInt(off("a.num_pairing_methods")), "count is the array length (the SDK refuses it)");
    eq(a.getInt(off("a.num_sensors")), 3, "sensors not overwritten by the fifth pairing method");

    // Vendor extension off: services read but marked absent.
    AapVecService svc = new AapVecService();
    svc.serviceName = "com.acme.vec";
    svc.numApps = 2;
    svc.appsName = new String[] {"app.one", "app.two"};
    AapVecInfo vec = new AapVecInfo();
    vec.numVecServices = 1;
    vec.vecServices = new AapVecService[] {svc};
    ApiRecorder.reset();
    eq(0, setAttrs("Acme", "D", "mac", new int[] {1}, false, vec), "vec info, flag false");
    a = rec();
    eq(0, a.get(off("a.vec_present")), "marked absent");
    eq(1, a.getInt(off("a.num_vec_services")), "services read");
    check(cstr(a, off("a.vec_service"), 128).equals("com.acme.vec"), "service name");
    eq(2, a.getInt(off("a.vec_service") + off("vec.num_apps")), "app count");
    check(cstr(a, off("a.vec_service") + off("vec.app_names") + 128, 128).equals("app.two"), "second app");
    // A null app name ends that service's apps; the request still goes.
    svc.appsName = new String[] {"app.one", null};
    ApiRecorder.reset();
    eq(0, setAttrs("Acme", "D", "mac", new int[] {1}, true, vec), "null app name");
    check(ApiRecorder.logContains("VEC app name is null"), "null app name logged");
    eq(1, ApiRecorder.calls(), "request sent");

    // Extended attributes.
    ApiRecorder.reset();
    eq(0, iface.aapSetExtendedAttributes(ID, null), "null extended attributes");
    eq(0, ApiRecorder.calls(), "nothing sent");
    ApiRecorder.reset();
    eq(0, iface.aapSetExtendedAttributes(ID, ext()), "extended attributes");
    ByteBuffer e = rec();
    eq(3, e.getInt(off("e.root_cert_len")), "root cert length");
    eq(3, e.get(off("e.root_cert") + 2), "root cert byte 2");
    eq(0, e.get(off("e.root_cert") + 3), "only the given length copied");
    check(cstr(e, off("e.hu_make"), 64).equals("Acme"), "HU make");
    eq(1280, e.getInt(off("e.display_width")), "width");
    check(cstr(e, off("e.touch_screen") + off("ts.device_path"), 128).equals("/dev/input/event2"), "device path");
    eq(2, e.getInt(off("e.video_res")), "resolution from projData");
    eq(160, e.getInt(off("e.video_res") + off("vr.density")), "density");
    check(cstr(e, off("e.mic_device_id"), 128).equals("mic0"), "mic device");
    eq(2, e.getInt(off("e.subscriptions") + 4), "second subscription");

    ApiRecorder.reset();
    AapExtAttributes x = ext();
    x.videoReslns[0].projData = null;
    eq(0, iface.aapSetExtendedAttributes(ID, x), "projData null sent");
    eq(0, rec().getInt(off("e.video_res")), "resolution 0 (the SDK refuses it)");
    ApiRecorder.reset();
    x = ext();
    x.touchScreenInfo = null;
    eq(0, iface.aapSetExtendedAttributes(ID, x), "null touch screen with a touch-screen kind");
    e = rec();
    eq(1, e.getInt(off("e.input_devices")), "touch-screen kind kept");
    eq(0, e.getInt(off("e.touch_screen")), "empty touch screen record");

    Object[][] bad = {
        {"huMake", 0x101, "HU make is null"}, {"micDeviceID", 0x101, "Mic device ID is null"},
        {"huModelLong", 0x101, "Couldn't copy HU model"}, {"videoReslns", -1, "Failed to get object field for video resln"},
        {"sslRootCert", 0x101, "SSL root cert is null"}, {"inputDevType", 0x101, "Input device type array is null"},
        {"keyCodes", 0x101, "Key code array is null"}, {"subscriptionList", 0x101, "Subscription array is null"}};
    for (Object[] c : bad) {
      x = ext();
      switch ((String) c[0]) {
        case "huMake": x.huMake = null; break;
        case "micDeviceID": x.micDeviceID = null; break;
        case "huModelLong": x.huModel = rep('h', 64); break;
        case "videoReslns": x.videoReslns = null; break;
        case "sslRootCert": x.sslRootCert = null; break;
        case "inputDevType": x.inputDevType = null; break;
        case "keyCodes":
          x.keyInfo = new com.quelm.aapsdk.input.AapKeyInfo();
          x.keyInfo.numKeyCodes = 2;
          break;
        default: x.subscriptionList = null; break;
      }
      ApiRecorder.reset();
      eq((Integer) c[1], iface.aapSetExtendedAttributes(ID, x), (String) c[2]);
      check(ApiRecorder.logContains((String) c[2]), "logged " + c[2] + "\n" + ApiRecorder.logText());
      eq(0, ApiRecorder.calls(), "nothing sent: " + c[2]);
    }
    // Arrays longer than their fields, counts above the arrays.
    ApiRecorder.reset();
    x = ext();
    x.numSubscription = 9;
    x.subscriptionList = new int[] {1, 2, 3, 4, 5, 6, 7, 8, 9};
    x.numInputDev = 3;
    x.inputDevType = new int[] {1};
    eq(0, iface.aapSetExtendedAttributes(ID, x), "over-long subscriptions");
    e = rec();
    eq(9, e.getInt(off("e.num_subscriptions")), "count as given (the SDK refuses it)");
    eq(6, e.getInt(off("e.subscriptions") + 20), "sixth subscription, none after");
    eq(0, e.getInt(off("e.input_devices") + 4), "input kinds past their array stay 0");

    // Vendor extension: read as for the attributes, but a bad app name refuses the whole record.
    svc.appsName = new String[] {"app.one", "app.two"};
    x = ext();
    x.vecInfo = new AapVecInfo();
    x.vecInfo.numVecServices = 1;
    x.vecInfo.vecServices = new AapVecService[] {svc};
    ApiRecorder.reset();
    eq(0, iface.aapSetExtendedAttributes(ID, x), "extended vec info");
    e = rec();
    eq(1, e.getInt(off("e.num_vec_services")), "extended services read");
    check(cstr(e, off("e.vec_service"), 128).equals("com.acme.vec"), "extended service name");
    check(cstr(e, off("e.vec_service") + off("vec.app_names") + 128, 128).equals("app.two"), "extended second app");
    svc.appsName = new String[] {"app.one", null};
    ApiRecorder.reset();
    eq(0x101, iface.aapSetExtendedAttributes(ID, x), "extended null app name");
    check(ApiRecorder.logContains("VEC app name is null"), "extended null app name logged");
    eq(0, ApiRecorder.calls(), "nothing sent: extended null app name");
  }

  static void callbacks() {
    group = "callbacks";
    ApiRecorder.reset();
    Calls c = new Calls();
    AapIface a = new AapIface();
    eq(0, a.aapCreateSession(null, c, null), "create");
    byte[] icon = new byte[3000];
    icon[0] = 7;
    icon[2047] = 9;
    // Session status: icon bounded to the record, description, eSesEvent.
    eq(0, ApiRecorder.fire(1, new long[] {0x302, 0x121, 2, 5000}, new String[] {"Pixel 9"}, icon, false), "session");
    eq(0x302, ApiRecorder.sessionEvent(), "eSesEvent connected");
    check("session 302".equals(c.last()), "session call " + c.last());
    AapSessionInfo si = (AapSessionInfo) c.lastObject();
    check(si != null && si.icon.length == 2048 && si.icon[2047] == 9, "icon bounded at 2048");
    check(si != null && si.description.equals("Pixel 9") && si.reason == 0x121 && si.iconKind == 2 && si.state == 0x302,
        "session info fields");
    eq(0, ApiRecorder.fire(1, new long[] {0x305, 0, 0, 0}, new String[] {""}, null, false), "0x305");
    check("session 305".equals(c.last()), "0x305 passed");
    eq(0x302, ApiRecorder.sessionEvent(), "0x305 leaves eSesEvent");
    eq(0, ApiRecorder.fire(1, new long[] {0, 0, 0, 0}, null, null, false), "status 0");
    eq(0, ApiRecorder.sessionEvent(), "status 0 stored");

    eq(0, ApiRecorder.fire(0, new long[] {0x10D}, new String[] {"E_AAP_REQ_SEND_KEY_INPUT"}, null, false), "error");
    check("error 10d E_AAP_REQ_SEND_KEY_INPUT".equals(c.last()), "error call " + c.last());
    eq(0, ApiRecorder.fire(2, new long[] {0xA00, 0x804}, null, null, false), "stream");
    check("stream a00 804".equals(c.last()), "stream call");
    eq(0, ApiRecorder.fire(3, new long[] {0x404, 2}, null, null, false), "projection 0x404");
    check("projection 404".equals(c.last()) && ((AapProjectionData) c.lastObject()).videoResolution == 2, "projection data");
    eq(0, ApiRecorder.fire(3, new long[] {0x400, 2}, null, null, false), "projection other");
    check("projection 400".equals(c.last()) && c.lastObject() == null, "other projection status passes null");
    eq(0, ApiRecorder.fire(4, new long[] {0xA03, 0x905}, null, null, false), "audio");
    check("audio a03 905".equals(c.last()), "audio call");
    eq(0, ApiRecorder.fire(5, new long[] {5}, new String[] {"00:11:22:33:44:55"}, null, false), "pairing");
    check("pair 00:11:22:33:44:55 5".equals(c.last()), "pairing call");
    int before = c.count();
    eq(0x101, ApiRecorder.fire(5, new long[] {5}, null, new byte[] {(byte) 0xC3, 0x28}, false), "unconvertible MAC");
    eq(before, c.count(), "nothing invoked for a bad MAC");
    check(ApiRecorder.logContains("Phone MAC is null"), "bad MAC logged");
    before = c.count();
    eq(0x101, ApiRecorder.fire(5, new long[] {5}, null, new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0x80}, false),
        "an encoded surrogate is no UTF-8");
    eq(before, c.count(), "nothing invoked for an encoded surrogate");
    eq(0, ApiRecorder.fire(6, new long[] {2}, null, null, false), "auth status");
    check("auth 2".equals(c.last()), "auth call");
    before = c.count();
    eq(0, ApiRecorder.fire(7, new long[] {0x300}, null, null, false), "media browsing reaches no Java");
    eq(before, c.count(), "no browsing call");
    eq(0, ApiRecorder.fire(8, new long[] {0, 2, 300, 1, 0, 1}, new String[] {"Radio"}, null, false), "playback info");
    MediaPlaybackInfo pi = (MediaPlaybackInfo) c.lastObject();
    check("media false".equals(c.last()) && pi.state == 2 && pi.source.equals("Radio") && pi.duration == 300 && pi.shuffle
        && !pi.repeat && pi.repeatOne, "playback info fields");
    eq(0, ApiRecorder.fire(8, new long[] {1, 200, -1}, new String[] {"Song", "", "Artist", "List"}, new byte[] {1, 2}, false),
        "metadata");
    MediaPlaybackMetadata md = (MediaPlaybackMetadata) c.lastObject();
    check("media true".equals(c.last()) && md.song.equals("Song") && md.album == null && md.artist.equals("Artist")
        && md.playlist.equals("List") && md.albumArt.length == 2 && md.duration == 200 && md.rating == -1, "metadata fields");
    eq(0, ApiRecorder.fire(9, new long[] {2, 4}, new String[] {"123", "Ann", "mobile"}, new byte[] {5}, false), "phone");
    AapPhoneStatus ps = (AapPhoneStatus) c.lastObject();
    check(ps.calls.length == 2 && ps.signalStrength == 4 && ps.calls[1].callState == 2 && ps.calls[1].duration == 10
        && ps.calls[0].callerId.equals("Ann") && ps.calls[0].thumbnail.length == 1, "phone status fields");
    eq(0, ApiRecorder.fire(9, new long[] {0, 3}, new String[] {"", "", ""}, null, false), "no calls");
    check(((AapPhoneStatus) c.lastObject()).calls.length == 0, "empty call array");
    eq(0, ApiRecorder.fire(9, new long[] {9, 3}, new String[] {"1", "2", "3"}, null, false), "nine calls");
    check(((AapPhoneStatus) c.lastObject()).calls.length == 5, "call count bounded to five");
    eq(0, ApiRecorder.fire(10, new long[] {0x500, 1}, null, null, false), "nav status");
    check("nav 500".equals(c.last()) && ((NavigationStatusEvent) c.lastObject()).status == 1, "nav status object");
    eq(0, ApiRecorder.fire(10, new long[] {0x501, 1, 2, 90, 3}, new String[] {"Main St"}, new byte[] {1, 2, 3}, false), "turn");
    NextTurnInfo nt = (NextTurnInfo) c.lastObject();
    check(nt.roadName.equals("Main St") && nt.turnSide == 1 && nt.turnEvent == 2 && nt.turnAngle == 90 && nt.turnNumber == 3
        && nt.turnImage.length == 3, "next turn fields");
    eq(0, ApiRecorder.fire(10, new long[] {0x502, 500, 60, 500000, 2}, null, null, false), "distance");
    NextTurnDistance nd = (NextTurnDistance) c.lastObject();
    check(nd.distance == 500 && nd.time == 60 && nd.displayDistance == 500000 && nd.unit == 2, "distance fields");
    before = c.count();
    eq(0, ApiRecorder.fire(10, new long[] {0x503}, null, null, false), "nav 0x503");
    eq(before, c.count(), "0x503 calls nothing");
    eq(0, ApiRecorder.fire(12, null, null, new byte[] {1, 2, 3, 4}, false), "vec");
    check("vec 4".equals(c.last()), "vec call");
    eq(0, ApiRecorder.fire(14, new long[] {0x1_0000_0005L}, null, null, false), "bug report");
    check("bugreport 5".equals(c.last()), "low 32 bits");
    eq(0, ApiRecorder.fire(15, new long[] {80, 120, 1}, null, null, false), "battery");
    check("battery 80 120 true".equals(c.last()), "battery call");
    eq(0, ApiRecorder.fire(16, null, null, null, false), "car connected");
    check("carconnected".equals(c.last()), "car connected call");
    eq(0, ApiRecorder.fire(17, new long[] {1, 0x18D1, 0x4EE1}, new String[] {"Pixel", "SER"}, null, false), "switch USB");
    AapDevice dev = (AapDevice) c.lastObject();
    check(dev.deviceName.equals("Pixel") && dev.serialID.equals("SER") && dev.deviceType == 1
        && ((AapUSBDevice) dev.devData).vendorID == 0x18D1 && ((AapUSBDevice) dev.devData).productID == 0x4EE1, "USB device");
    eq(0, ApiRecorder.fire(17, new long[] {2}, new String[] {"P", "S"}, null, false), "switch Wi-Fi");
    check(((AapDevice) c.lastObject()).devData instanceof AapWiFiDevice, "Wi-Fi device");
    before = c.count();
    eq(0, ApiRecorder.fire(17, new long[] {3}, new String[] {"P", "S"}, null, false), "switch type 3");
    eq(before, c.count(), "type 3 calls nothing");
    eq(-1, ApiRecorder.fire(2, new long[] {1, 2}, null, null, true), "null user value");
    check(ApiRecorder.logContains("Invalid parameters. UserData:"), "null user value logged");
    eq(0, ApiRecorder.fire(100, null, null, null, false), "native app callback");
    eq(0, ApiRecorder.fire(101, null, null, null, false), "notification callback");
    eq(0, a.aapDestroySession(a.mSessionID, a.mSessionHandle), "destroy");
  }

  // Texts with characters of every UTF-8 length reach Java whole: one
  // outside the Basic Multilingual Plane becomes its surrogate pair.
  static void texts() {
    group = "texts";
    ApiRecorder.reset();
    Calls c = new Calls();
    AapIface a = new AapIface();
    eq(0, a.aapCreateSession(null, c, null), "create");
    final String song = "Song \uD83C\uDFB5", road = "A7 \uD83D\uDE97 Nord", caller = "Mama \uD83D\uDE00";
    final String album = "Caf\u00E9 \u2713", source = "Radio \uD83D\uDCFB";
    eq(0, ApiRecorder.fire(1, new long[] {0x302, 0, 0, 0}, new String[] {caller}, null, false), "session");
    check(caller.equals(((AapSessionInfo) c.lastObject()).description), "session description " + c.lastObject());
    eq(0, ApiRecorder.fire(8, new long[] {0, 2, 300, 0, 0, 0}, new String[] {source}, null, false), "playback info");
    check(source.equals(((MediaPlaybackInfo) c.lastObject()).source), "playback source");
    eq(0, ApiRecorder.fire(8, new long[] {1, 200, 3}, new String[] {song, album, caller, road}, null, false), "metadata");
    MediaPlaybackMetadata md = (MediaPlaybackMetadata) c.lastObject();
    check(song.equals(md.song) && album.equals(md.album) && caller.equals(md.artist) && road.equals(md.playlist),
        "metadata texts");
    eq(0, ApiRecorder.fire(9, new long[] {1, 4}, new String[] {"+49 30", caller, "mobile"}, null, false), "phone");
    check(caller.equals(((AapPhoneStatus) c.lastObject()).calls[0].callerId), "caller id");
    eq(0, ApiRecorder.fire(10, new long[] {0x501, 1, 2, 90, 3}, new String[] {road}, null, false), "turn");
    check(road.equals(((NextTurnInfo) c.lastObject()).roadName), "road name");
    eq(0, ApiRecorder.fire(17, new long[] {2}, new String[] {caller, "S"}, null, false), "switch");
    check(caller.equals(((AapDevice) c.lastObject()).deviceName), "device name");
    // The other way: the SDK gets standard UTF-8 (a character of four bytes,
    // not the two halves of modified UTF-8); a lone surrogate is no text.
    ApiRecorder.reset();
    eq(0, a.aapStartSession(a.mSessionID, new AapDevice(caller, "S", 2, null), false, false, false), "start");
    ByteBuffer r = rec();
    check(cstr(r, 24, 64).equals(caller), "device name in the record");
    eq(0, r.get(24 + caller.getBytes(StandardCharsets.UTF_8).length), "four bytes for the emoji");
    ApiRecorder.reset();
    eq(0x101, a.aapStartSession(a.mSessionID, new AapDevice("P\uD83D", "S", 2, null), false, false, false),
        "lone surrogate");
    eq(0, ApiRecorder.calls(), "nothing sent for a lone surrogate");
    eq(0, a.aapDestroySession(a.mSessionID, a.mSessionHandle), "destroy");
  }

  static void surface() {
    group = "surface";
    ApiRecorder.reset();
    Calls c = new Calls();
    AapIface a = new AapIface();
    eq(0, a.aapCreateSession(null, c, null), "create");
    ApiRecorder.fire(1, new long[] {0x301, 0, 0, 0}, null, null, false);
    Surface s1 = new Surface();
    ApiRecorder.reset();
    eq(0, a.registerSurface(a.mSessionID, s1), "register before connected");
    check(s1.mNativeObject != 0, "window made for the surface");
    eq(0, ApiRecorder.calls(), "only stored before connected");
    eq(1, ApiRecorder.windowRefs(s1.mNativeObject), "one reference held");
    eq(0, a.aapStartSession(a.mSessionID, new AapDevice("P", "S", 2, null), false, true, false), "start");
    eq(s1.mNativeObject, rec().getLong(0), "start record carries the window id");
    ApiRecorder.fire(1, new long[] {0x302, 0, 0, 0}, null, null, false);
    Surface s2 = new Surface();
    ApiRecorder.reset();
    eq(0, a.registerSurface(a.mSessionID, s2), "register after connected");
    check("update_player_info".equals(ApiRecorder.lastCall()), "player info sent");
    eq(0xA00, ApiRecorder.arg(1), "video stream");
    eq(8, ApiRecorder.arg(2), "8 bytes");
    eq(s2.mNativeObject, rec().getLong(0), "player info holds the window id");
    eq(0, ApiRecorder.windowRefs(s1.mNativeObject), "replaced window released");
    eq(1, ApiRecorder.windowRefs(s2.mNativeObject), "new window held");
    ApiRecorder.reset();
    eq(-1, a.registerSurface(a.mSessionID, null), "null surface");
    check(ApiRecorder.logContains("Couldn't get native window from surface"), "null surface logged");
    eq(1, ApiRecorder.windowRefs(s2.mNativeObject), "window kept after a failed registration");
    eq(0, a.aapDestroySession(a.mSessionID, a.mSessionHandle), "destroy");
    eq(0, ApiRecorder.windowRefs(s2.mNativeObject), "window released on destroy");
    // Destroy with context 0 still releases the window.
    Surface s3 = new Surface();
    eq(0, a.registerSurface(0, s3), "register again");
    eq(0, a.aapDestroySession(0, 0), "destroy without context");
    eq(0, ApiRecorder.windowRefs(s3.mNativeObject), "window released without a context");
  }

  static void failedLookups() {
    group = "failed lookups";
    // A session object whose class is not AapIface still cannot reach the
    // fields; a version object missing a field gives -1 and the log line.
    ApiRecorder.reset();
    eq(0x101, iface.aapGetSDKVersion(null), "null version object");
    long refs = ApiRecorder.globalRefs();
    for (int i = 0; i < 50; i++) {
      AapIface a = new AapIface();
      a.aapCreateSession(null, new Calls(), wifi());
      a.aapDestroySession(a.mSessionID, a.mSessionHandle);
    }
    eq(refs, ApiRecorder.globalRefs(), "50 sessions leave no global reference");
    eq(0, ApiRecorder.contexts(), "50 sessions leave no context");
  }

  public static void main(String[] args) {
    ApiRecorder.install();
    iface = new AapIface();
    calls = new Calls();
    createAndDestroy();
    natives();
    vehicle();
    attributes();
    callbacks();
    texts();
    surface();
    failedLookups();
    ApiRecorder.uninstall();
    if (failures != 0) {
      System.out.println(failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println("all natives checks passed");
  }
}
