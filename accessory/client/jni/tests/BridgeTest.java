import com.brackmoor.tavo.JXQIpodClientConnection;
import com.brackmoor.tavo.jni.JXQIpodClientJNI;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;

// The bridge in a real JVM against the fake daemon.
public class BridgeTest {
  static final int WAIT_S = 20;
  static final int PLAY = 8;
  static final int LAUNCH = 72;
  static final int POWER_BATTERY = 117;
  static final int SET_SHUFFLE = 51;

  static final class Reply {
    final String error;
    final int tid;
    final int result;
    final String thread;

    Reply(String error, int tid, int result, String thread) {
      this.error = error;
      this.tid = tid;
      this.result = result;
      this.thread = thread;
    }
  }

  static final class Listener {
    final BlockingQueue<Reply> replies = new LinkedBlockingQueue<>();

    public void replyRetrieved(String error, int tid, int result) {
      replies.add(new Reply(error, tid, result, Thread.currentThread().getName()));
    }
  }

  public static void main(String[] args) throws Exception {
    AppledevDriver.captureLogs();
    System.loadLibrary("appledevclientjni");
    System.loadLibrary("appledevclientjni");
    AppledevDriver.checkEq(1, AppledevDriver.countLogs("D/TavO-IPodService: JNI Loaded"),
        "\"JNI Loaded\" logged once");
    AppledevDriver.checkEq(0x10004, AppledevDriver.callOnLoad(), "JNI_OnLoad's version");

    long daemon = AppledevDriver.daemonStart(1);
    AppledevDriver.check(daemon != 0, "fake daemon listens");
    long client = JXQIpodClientJNI.jxq_ipod_connect(null);
    AppledevDriver.check(client != 0, "connected");
    AppledevDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_open_session_sync(client, 0), "session");
    try {
      natives(daemon, client);
      events(daemon, client);
      replies(daemon, client);
      concurrent(daemon, client);
      closeUnderCall(daemon);
      closeAtVariedMoments(daemon);
    } finally {
      JXQIpodClientJNI.jxq_ipod_close(client);
      AppledevDriver.daemonStop(daemon);
    }
    stopWhileHandling();
    System.out.println("BridgeTest passed");
    System.exit(0);
  }

  // Generated natives of each kind: constants, text and String arguments and
  // results, out-parameters through native memory.
  static void natives(long daemon, long client) {
    AppledevDriver.daemonAnswerInt(daemon, LAUNCH, 1);
    AppledevDriver.daemonAnswerHash(daemon, POWER_BATTERY,
        new String[] {"get_power_battery_state", "state", "level"}, new int[] {1, 2, 80}, null);
    long out = AppledevDriver.alloc(8);
    Object[][] table = {
        {"int constant", (Supplier<Object>) () -> JXQIpodClientJNI.JXQIPOD_CATEGORY_ARTIST_get(), 2},
        {"text constant", (Supplier<Object>) JXQIpodClientJNI::JXQIPOD_DAEMON_SOCKET_get,
            "com.brackmoor.ipod.ZiMIPodDaemon"},
        {"text result", (Supplier<Object>) () -> JXQIpodClientJNI.jxq_ipod_category_to_string(3),
            "ALBUM"},
        {"no text", (Supplier<Object>) () -> JXQIpodClientJNI.jxq_ipod_current_track_title(client),
            null},
        {"String argument",
            (Supplier<Object>) () -> JXQIpodClientJNI.jxq_ipod_string_to_category("GENRE"), 4},
        {"request with a String",
            (Supplier<Object>) () -> JXQIpodClientJNI.jxq_ipod_launchapplication_sync(client,
                "com.example.app"), 1},
        {"the String reached the daemon",
            (Supplier<Object>) () -> AppledevDriver.daemonLastText(daemon, LAUNCH),
            "com.example.app"},
        {"device list", (Supplier<Object>) () -> JXQIpodClientJNI.jxq_ipod_device_serial(client, 0),
            "SERIAL-A"},
        {"out-parameters through a long",
            (Supplier<Object>) () -> JXQIpodClientJNI.jxq_ipod_get_power_battery_state_sync(
                client, out, out + 4), 1},
        {"state", (Supplier<Object>) () -> AppledevDriver.peekInt(out), 2},
        {"level", (Supplier<Object>) () -> AppledevDriver.peekInt(out + 4), 80},
    };
    for (Object[] row : table) {
      @SuppressWarnings("unchecked")
      Supplier<Object> call = (Supplier<Object>) row[1];
      AppledevDriver.checkEq(row[2], call.get(), (String) row[0]);
    }

    // notify-attached goes by its own Java name; a later request orders it.
    int before = AppledevDriver.daemonRequests(daemon, 133);
    AppledevDriver.check(JXQIpodClientJNI.jxq_zim_notify_attached(client) > 0, "notify attached");
    JXQIpodClientJNI.jxq_ipod_launchapplication_sync(client, "x");
    AppledevDriver.checkEq(before + 1, AppledevDriver.daemonRequests(daemon, 133), "NOTIFY_ATTACHED sent");

    // Texts cross as standard UTF-8: a character past the BMP is one 4-byte
    // sequence and a lone surrogate U+FFFD on the way in; on the way out a
    // malformed sequence is U+FFFD and a character cut off at the end is
    // left out, whatever the VM's default character set.
    String[][] sent = {
        {"app.\uD83C\uDFB5.x", "app.\uD83C\uDFB5.x"},
        {"lone \uD800 high", "lone \uFFFD high"},
        {"\u00E9\u20AC", "\u00E9\u20AC"},
    };
    for (String[] row : sent) {
      JXQIpodClientJNI.jxq_ipod_launchapplication_sync(client, row[0]);
      AppledevDriver.check(Arrays.equals(row[1].getBytes(StandardCharsets.UTF_8),
          AppledevDriver.daemonLastTextBytes(daemon, LAUNCH)), "UTF-8 to the daemon: " + row[1]);
    }
    Object[][] errors = {
        {new byte[] {'B', 'a', 'd', ' ', (byte) 0xC3, 0x28, ' ', (byte) 0xED, (byte) 0xA0, (byte) 0x80},
            "Bad \uFFFD( \uFFFD\uFFFD\uFFFD"},
        {new byte[] {'c', 'u', 't', ' ', (byte) 0xF0, (byte) 0x9F, (byte) 0x8E}, "cut "},
        {new byte[] {'o', 'k', ' ', (byte) 0xF0, (byte) 0x9F, (byte) 0x8E, (byte) 0xB5}, "ok \uD83C\uDFB5"},
    };
    for (Object[] row : errors) {
      AppledevDriver.daemonAnswerErrorBytes(daemon, LAUNCH, (byte[]) row[0]);
      JXQIpodClientJNI.jxq_ipod_launchapplication_sync(client, "e");
      AppledevDriver.checkEq(row[1], JXQIpodClientJNI.jxq_ipod_get_error_message(client),
          "error text to Java: " + row[1]);
    }
    AppledevDriver.daemonAnswerInt(daemon, LAUNCH, 1);

    AppledevDriver.pokeBytes(out, new byte[] {1, 2, 3, 4});
    AppledevDriver.check(Arrays.equals(new byte[] {1, 2, 3, 4}, JXQIpodClientJNI.getitems(out, 4)),
        "getitems copies the bytes");
    byte[] none = JXQIpodClientJNI.getitems(out, 0);
    AppledevDriver.check(none != null && none.length == 0, "getitems of 0 bytes is empty");
    AppledevDriver.release(out);
  }

  // Events reach eventListenerCallback on the library's event thread, which
  // reads the record through the generated accessors during the call.
  static void events(long daemon, long client) throws Exception {
    long id = AppledevDriver.alloc(8);
    AppledevDriver.pokeBytes(id, new byte[] {42, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF});
    JXQIpodClientJNI.jxq_ipod_set_event_cb(client, JXQIpodClientJNI.EVENT_CB_get(), id);
    AppledevDriver.checkEq(JXQIpodClientJNI.EVENT_CB_get(), AppledevDriver.eventCbOf(client),
        "the handle calls event_cb");
    JXQIpodClientJNI.jxq_ipod_set_loopthread(client, 1);
    AppledevDriver.daemonPushEvent(daemon, "mode_changed", "SERIAL-A", 3);
    JXQIpodClientConnection.Seen seen = JXQIpodClientConnection.events.poll(WAIT_S, TimeUnit.SECONDS);
    AppledevDriver.check(seen != null, "event delivered");
    AppledevDriver.checkEq(5L, seen.type, "event type");
    AppledevDriver.checkEq("SERIAL-A", seen.serial, "event serial");
    AppledevDriver.checkEq(3, seen.mode, "event value");
    AppledevDriver.checkEq(42L, seen.listenerId, "listener id: the first byte");
    AppledevDriver.checkEq("IAP2EventThread", seen.thread, "attached event thread");
  }

  // replyRetrieved runs on whichever thread dispatches the reply.
  static void replies(long daemon, long client) throws Exception {
    Listener listener = new Listener();
    JXQIpodClientJNI.jxq_ipod_set_reply_new_cb(client, listener);
    AppledevDriver.daemonAnswerInt(daemon, PLAY, 1);
    int tid = JXQIpodClientJNI.jxq_ipod_play(client);
    Reply r = listener.replies.poll(WAIT_S, TimeUnit.SECONDS);
    // Replies nobody waited for (notify-attached's) come first.
    while (r != null && r.tid != tid) r = listener.replies.poll(WAIT_S, TimeUnit.SECONDS);
    AppledevDriver.check(r != null, "reply delivered");
    AppledevDriver.checkEq(null, r.error, "no error text: null");
    AppledevDriver.checkEq(tid, r.tid, "transaction id");
    AppledevDriver.checkEq(1, r.result, "result");
    AppledevDriver.checkEq("IAP2EventThread", r.thread, "dispatched on the event thread");

    AppledevDriver.daemonAnswerHash(daemon, PLAY, null, null, "device busy");
    JXQIpodClientJNI.jxq_ipod_set_loopthread(client, 0);
    tid = JXQIpodClientJNI.jxq_ipod_play(client);
    r = null;
    for (int i = 0; i < 100 && r == null; i++) {
      JXQIpodClientJNI.jxq_ipod_read(client);
      r = listener.replies.poll();
    }
    AppledevDriver.check(r != null, "reply dispatched by jxq_ipod_read");
    AppledevDriver.checkEq("device busy", r.error, "error text");
    AppledevDriver.checkEq(tid, r.tid, "transaction id");
    AppledevDriver.checkEq(Thread.currentThread().getName(), r.thread, "dispatched on the caller");
    JXQIpodClientJNI.jxq_ipod_set_reply_new_cb(client, null);
  }

  // Events from the event thread while Java threads wait for their replies.
  static void concurrent(long daemon, long client) throws Exception {
    JXQIpodClientConnection.events.clear();
    JXQIpodClientJNI.jxq_ipod_set_loopthread(client, 1);
    AtomicInteger answered = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 4; t++) {
      Thread th = new Thread(() -> {
        for (int i = 0; i < 50; i++)
          if (JXQIpodClientJNI.jxq_ipod_launchapplication_sync(client, "app") == 1)
            answered.incrementAndGet();
      }, "requester-" + t);
      threads.add(th);
      th.start();
    }
    for (int i = 0; i < 100; i++) AppledevDriver.daemonPushEvent(daemon, "mode_changed", "SERIAL-A", i);
    for (Thread th : threads) th.join(TimeUnit.SECONDS.toMillis(WAIT_S));
    AppledevDriver.checkEq(200, answered.get(), "every request answered");
    boolean[] got = new boolean[100];
    for (int i = 0; i < 100; i++) {
      JXQIpodClientConnection.Seen s = JXQIpodClientConnection.events.poll(WAIT_S, TimeUnit.SECONDS);
      AppledevDriver.check(s != null, "event " + i + " delivered");
      got[s.mode] = true;
    }
    for (int i = 0; i < 100; i++) AppledevDriver.check(got[i], "event value " + i);
    JXQIpodClientJNI.jxq_ipod_set_loopthread(client, 0);
  }

  static long openClient() {
    long c = JXQIpodClientJNI.jxq_ipod_connect(null);
    AppledevDriver.check(c != 0, "connected");
    AppledevDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_open_session_sync(c, 0), "session");
    // A wait nobody wakes would last a minute.
    JXQIpodClientJNI.jxq_ipod_set_read_timeout(c, 60, 0);
    return c;
  }

  static void waitFor(Supplier<Boolean> cond, String what) throws InterruptedException {
    long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_S);
    while (!cond.get()) {
      AppledevDriver.check(System.nanoTime() < until, what);
      Thread.sleep(1);
    }
  }

  // A Java thread closes the client while another waits in a call the
  // daemon does not answer: the waiter gets -1 at once, and the closed
  // number stays harmless (calls answer their error, a second close does
  // nothing).
  static void closeUnderCall(long daemon) throws Exception {
    AppledevDriver.daemonSilent(daemon, SET_SHUFFLE);
    for (int round = 0; round < 5; round++) {
      long c = openClient();
      if (round % 2 == 1) JXQIpodClientJNI.jxq_ipod_set_loopthread(c, 1);
      int before = AppledevDriver.daemonRequests(daemon, SET_SHUFFLE);
      AtomicInteger result = new AtomicInteger(99);
      Thread waiter = new Thread(() -> result.set(JXQIpodClientJNI.jxq_ipod_set_shuffle_sync(c, 1)), "waiter");
      waiter.start();
      waitFor(() -> AppledevDriver.daemonRequests(daemon, SET_SHUFFLE) > before, "the request reached the daemon");
      Thread closer = new Thread(() -> JXQIpodClientJNI.jxq_ipod_close(c), "closer");
      closer.start();
      closer.join(TimeUnit.SECONDS.toMillis(WAIT_S));
      waiter.join(TimeUnit.SECONDS.toMillis(WAIT_S));
      AppledevDriver.check(!closer.isAlive() && !waiter.isAlive(), "close and call returned");
      AppledevDriver.checkEq(-1, result.get(), "the waiting call's answer");
      AppledevDriver.checkEq(-1, JXQIpodClientJNI.jxq_ipod_set_shuffle_sync(c, 1), "a call after the close");
      AppledevDriver.checkEq(null, JXQIpodClientJNI.jxq_ipod_current_track_title(c), "a text after the close");
      AppledevDriver.checkEq(0, JXQIpodClientJNI.jxq_ipod_play(c), "a request after the close");
      JXQIpodClientJNI.jxq_ipod_close(c);
    }
  }

  // The fake daemon stopped while its handler serves a request, held there
  // until the stop began: the handler still finds what it reads, and its
  // answer goes out before the daemon closes.
  static void stopWhileHandling() throws Exception {
    long daemon = AppledevDriver.daemonStart(1);
    AppledevDriver.check(daemon != 0, "fake daemon listens again");
    AppledevDriver.daemonSilent(daemon, SET_SHUFFLE);
    AppledevDriver.daemonAnswerInt(daemon, LAUNCH, 1);
    AppledevDriver.daemonHoldUntilStop(daemon, LAUNCH);
    long c = openClient();
    AtomicInteger result = new AtomicInteger(99);
    Thread waiter = new Thread(() -> result.set(JXQIpodClientJNI.jxq_ipod_launchapplication_sync(c, "app")), "waiter");
    waiter.start();
    waitFor(() -> AppledevDriver.daemonHeld(daemon) > 0, "the handler holds the request");
    AppledevDriver.daemonStop(daemon);
    waiter.join(TimeUnit.SECONDS.toMillis(WAIT_S));
    AppledevDriver.check(!waiter.isAlive(), "the call returned");
    AppledevDriver.checkEq(1, result.get(), "the held request's answer");
    JXQIpodClientJNI.jxq_ipod_close(c);
  }

  // Requesters that go on until they get the error, the event thread
  // delivering, and a close after a number of answers that differs per
  // round: every requester ends with -1, nothing crashes.
  static void closeAtVariedMoments(long daemon) throws Exception {
    AppledevDriver.daemonAnswerInt(daemon, LAUNCH, 1);
    for (int round = 0; round < 20; round++) {
      long c = openClient();
      JXQIpodClientJNI.jxq_ipod_set_event_cb(c, JXQIpodClientJNI.EVENT_CB_get(), 0);
      JXQIpodClientJNI.jxq_ipod_set_loopthread(c, 1);
      AtomicInteger answered = new AtomicInteger();
      AtomicInteger ended = new AtomicInteger();
      List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < 3; t++) {
        Thread th = new Thread(() -> {
          for (;;) {
            int r = JXQIpodClientJNI.jxq_ipod_launchapplication_sync(c, "app");
            if (r == -1) break;
            answered.incrementAndGet();
            JXQIpodClientJNI.jxq_ipod_device_serial(c, 0);
          }
          ended.incrementAndGet();
        }, "requester-" + t);
        threads.add(th);
        th.start();
      }
      int target = round * 3;
      AppledevDriver.daemonPushEvent(daemon, "mode_changed", "SERIAL-A", round);
      waitFor(() -> answered.get() >= target, "answers before the close");
      JXQIpodClientJNI.jxq_ipod_close(c);
      for (Thread th : threads) th.join(TimeUnit.SECONDS.toMillis(WAIT_S));
      AppledevDriver.checkEq(3, ended.get(), "every requester saw the error");
    }
    JXQIpodClientConnection.events.clear();
  }
}
