// One projection session called from many Java threads at once, faster than
// it works: 32 threads send tire pressures through libprojjni for ten
// seconds against the scripted phone program over TCP on 127.0.0.1. The
// process's memory stays flat once the session's queues are full, the stop
// made while the storm goes on is heard within a second, and two threads
// destroying the session at once leave one destroy done and nothing behind.
//
//   java ProjJniStormTest PATH_TO_PROJPHONE_SCRIPT [SECONDS]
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
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

public class ProjJniStormTest {
  static final long WAIT_MS = 60000;
  static final int THREADS = 32;
  // Steady state: what the process may grow by once the queues are full
  // (their bounds are a few MiB; the rest is allocator and JVM slack).
  static final long STEADY_GROWTH_KB = 128 * 1024;
  static final long STOP_HEARD_MS = 1000;

  static final Object lock = new Object();
  static int lastStatus = -1;
  static boolean tcpConnected, connecting, connected;
  static long stoppedAtNs;
  static final AtomicLong errorEvents = new AtomicLong();
  static final AtomicLong failuresCounted = new AtomicLong();
  static final AtomicLong foldedEvents = new AtomicLong();
  static volatile boolean stopStorm;

  static class Callbacks implements IAapCallbacks {
    public void onSessionStatusCb(int s, AapSessionInfo i) {
      synchronized (lock) {
        lastStatus = s;
        if (s == 0x304) tcpConnected = true;
        if (s == 0x301) connecting = true;
        if (s == 0x302) connected = true;
        if (s == 0 && connected && stoppedAtNs == 0) stoppedAtNs = System.nanoTime();
        lock.notifyAll();
      }
    }
    public void onErrorCb(int c, String t) {
      errorEvents.incrementAndGet();
      // "N requests failed: NAME" stands for N failures, a plain name for one.
      int colon = t == null ? -1 : t.indexOf(" requests failed: ");
      if (colon > 0) {
        failuresCounted.addAndGet(Long.parseLong(t.substring(0, colon)));
        foldedEvents.incrementAndGet();
      } else {
        failuresCounted.incrementAndGet();
      }
    }
    public void onStreamRequestCb(int a, int b) {}
    public void onProjectionStatusCb(int s, AapProjectionData d) {}
    public void onNavigationStatusCb(int k, AapNavigationData d) {}
    public void onMediaBrowserCb(int k, AapMediaData d) {}
    public void onPhoneStatusCb(AapPhoneStatus s) {}
    public void onMediaStatusCb(boolean m, AapMediaPlayBackStatus s) {}
    public void onNativeAppCb() {}
    public void onVendorExtensionEndPointCb(byte[] d) {}
    public void onBugReportRequestCb(int v) {}
    public void onBatteryStatusCb(int l, int t, boolean c) {}
    public void onCarConnectedDevRequestCb() {}
    public void onPrepareDevForSwitchReqCb(AapDevice d) {}
    public void onBTPairingRequestCb(String mac, int t) {}
    public void onBtAuthStatusCb(int s) {}
    public void onAudioStateCb(int s, int st) {}
    public void onNotificationCb(String t) {}
  }

  interface Flag {
    boolean get();
  }

  static void await(Flag f, String what) throws InterruptedException {
    final long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MS);
    synchronized (lock) {
      while (!f.get()) {
        long left = TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime());
        if (left <= 0) throw new AssertionError("timed out waiting for " + what + "; last status 0x" + Integer.toHexString(lastStatus));
        lock.wait(left);
      }
    }
  }

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static long rssKb() throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    throw new AssertionError("no VmRSS");
  }

  static int freePort() throws Exception {
    try (ServerSocket s = new ServerSocket(0)) {
      return s.getLocalPort();
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length < 1) throw new IllegalArgumentException("usage: ProjJniStormTest PROJPHONE_SCRIPT [SECONDS]");
    final String phoneProgram = args[0];
    final long stormMs = (args.length > 1 ? Long.parseLong(args[1]) : 10) * 1000;
    Path dir = Files.createTempDirectory("projjni-storm");
    check(ApiRecorder.writePki(dir.toString()), "credentials written");
    String xml = "<aap_attributes><head_unit>"
        + "<root_cert_file>" + dir + "/root.pem</root_cert_file>"
        + "<client_cert_file>" + dir + "/hu.pem</client_cert_file>"
        + "<private_key_file>" + dir + "/hu.key</private_key_file>"
        + "<input_devices><touch_screen><use_internally>true</use_internally>"
        + "<type>AAP_TOUCH_SCREEN_TYPE_CAPACITIVE</type><as_secondary_input>false</as_secondary_input></touch_screen>"
        + "</input_devices></head_unit></aap_attributes>\n";
    Path xmlFile = dir.resolve("hu.xml");
    Files.write(xmlFile, xml.getBytes(StandardCharsets.UTF_8));
    final long refs0 = ApiRecorder.globalRefs();

    final AapIface iface = new AapIface();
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

    Process p = new ProcessBuilder(phoneProgram, String.valueOf(port), "PhoneS", dir.toString(), "--frames", "3")
        .redirectErrorStream(true).start();
    Thread reader = new Thread(() -> {
      try (BufferedReader in = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line; (line = in.readLine()) != null;) System.out.println("phone     " + line);
      } catch (Exception e) {
        System.out.println("phone reader: " + e);
      }
    });
    reader.start();
    try {
      await(() -> tcpConnected, "the phone's TCP connection");
      r = iface.aapStartSession(iface.mSessionID, new AapDevice("PhoneS", "SER-S", 2, new AapWiFiDevice()), false, true, false);
      check(r == 0, "start: " + r);
      await(() -> connected, "CONNECTED");

      final long id = iface.mSessionID;
      final CountDownLatch started = new CountDownLatch(THREADS);
      final AtomicLong accepted = new AtomicLong(), busy = new AtomicLong(), refused = new AtomicLong();
      final AtomicLong otherStatus = new AtomicLong(-1);
      Thread[] storm = new Thread[THREADS];
      for (int t = 0; t < THREADS; t++) {
        final int[] pressures = {200 + t, 210, 220, 230};
        storm[t] = new Thread(() -> {
          started.countDown();
          while (!stopStorm) {
            int s = iface.aapSendTirePressureData(id, pressures);
            if (s == 0) accepted.incrementAndGet();
            else if (s == 0x109) busy.incrementAndGet();
            else if (s == 0x108 || s == 0x100) refused.incrementAndGet();
            else otherStatus.set(s);
          }
        }, "storm-" + t);
      }
      final long rssBefore = rssKb();
      final long t0 = System.nanoTime();
      for (Thread t : storm) t.start();
      check(started.await(WAIT_MS, TimeUnit.MILLISECONDS), "storm threads started");
      // Once the queues have filled, the process stops growing.
      Thread.sleep(stormMs * 3 / 10);
      final long rssSteady = rssKb();
      long rssPeak = rssSteady;
      while (System.nanoTime() - t0 < TimeUnit.MILLISECONDS.toNanos(stormMs)) {
        Thread.sleep(100);
        rssPeak = Math.max(rssPeak, rssKb());
      }
      final long sent = accepted.get() + busy.get();
      final double seconds = (System.nanoTime() - t0) / 1e9;
      System.out.printf("storm     %d threads, %.1f s: %d calls taken, %d refused busy (%.0f calls/s)%n", THREADS,
          seconds, accepted.get(), busy.get(), sent / seconds);
      System.out.printf("storm     RSS %d kB before, %d kB once full, %d kB at most%n", rssBefore, rssSteady, rssPeak);
      System.out.printf("storm     %d error events standing for %d failures (%d counted several)%n", errorEvents.get(),
          failuresCounted.get(), foldedEvents.get());
      long[] q = ApiRecorder.sessionQueues();
      check(q != null, "the session's queues");
      System.out.printf("storm     requests queued at most %d (%d bytes) of %d (%d bytes), %d refused;%n", q[0], q[1],
          q[2], q[3], q[4]);
      System.out.printf("storm     events queued at most %d (%d bytes) of %d (%d bytes), %d failures counted in%n",
          q[5], q[6], q[7], q[8], q[9]);
      check(q[0] <= q[2] && q[1] <= q[3], "requests within their bounds");
      // Past the bound only the first error of each kind and statuses queue.
      check(q[5] <= q[7] + 16 && q[6] <= q[8], "events within their bounds");
      check(otherStatus.get() == -1, "unexpected call status 0x" + Long.toHexString(otherStatus.get()));
      check(accepted.get() > 0, "calls taken");
      check(rssPeak - rssSteady <= STEADY_GROWTH_KB,
          "the process grew by " + (rssPeak - rssSteady) + " kB while the storm went on");

      // The stop, while the storm goes on: heard within a second.
      final long stopAt = System.nanoTime();
      r = iface.aapStopSession(id);
      check(r == 0, "stop: " + r);
      await(() -> stoppedAtNs != 0, "the stop's status");
      final long heardMs = TimeUnit.NANOSECONDS.toMillis(stoppedAtNs - stopAt);
      System.out.printf("storm     the stop's status came %d ms after the stop%n", heardMs);
      check(heardMs <= STOP_HEARD_MS, "the stop's status took " + heardMs + " ms");
      stopStorm = true;
      for (Thread t : storm) t.join(WAIT_MS);

      // Two threads destroy the session at once: one does it, the other
      // is told busy (or, once it is gone, that the handle is invalid).
      final long ctx = iface.mSessionHandle;
      final int[] results = new int[2];
      Thread[] destroyers = new Thread[2];
      final CountDownLatch go = new CountDownLatch(1);
      for (int d = 0; d < 2; d++) {
        final int k = d;
        destroyers[d] = new Thread(() -> {
          try {
            go.await();
          } catch (InterruptedException e) {
            return;
          }
          results[k] = iface.aapDestroySession(id, ctx);
        });
        destroyers[d].start();
      }
      go.countDown();
      for (Thread t : destroyers) t.join(WAIT_MS);
      System.out.printf("storm     destroy answers 0x%x and 0x%x%n", results[0], results[1]);
      check((results[0] == 0) != (results[1] == 0), "one destroy done");
      int other = results[0] == 0 ? results[1] : results[0];
      check(other == 0x109 || other == 0x100, "the other destroy answers busy or invalid: 0x" + Integer.toHexString(other));
      check(ApiRecorder.contexts() == 0, "no context left");
      check(ApiRecorder.globalRefs() == refs0, "no global reference left");
      check(iface.aapSendTirePressureData(id, new int[] {1, 2, 3, 4}) == 0x100, "a call after destroy is refused");
      check(p.waitFor(WAIT_MS, TimeUnit.MILLISECONDS), "phone program ended");
    } finally {
      if (p.isAlive()) p.destroyForcibly().waitFor(WAIT_MS, TimeUnit.MILLISECONDS);
      reader.join(WAIT_MS);
      for (File f : dir.toFile().listFiles()) f.delete();
      dir.toFile().delete();
    }
    System.out.println("projection session storm passed");
  }
}
