import com.quelm.audioplayer.AapAudioConfig;
import com.quelm.audioplayer.AapAudioPlayer;
import java.util.Arrays;
import java.util.Random;

// The audio adapter in a real JVM against Java doubles of the application's
// player classes.
public class AapAudioJniTest {
  static final int MEDIA = 0xA03, GUIDANCE = 0xA02, SYSTEM = 0xA04;
  static final int[] MODES = {AudioDriver.JAVA_THREAD, AudioDriver.NATIVE_THREAD,
                              AudioDriver.ATTACHED_NATIVE};

  public static void main(String[] args) {
    System.loadLibrary("projaudiodriver");
    AudioDriver.startLogCapture();
    System.loadLibrary("projaudio");
    AudioDriver.check(AapAudioPlayer.instances.size() == 2, "two player instances made at load");
    AapAudioPlayer media = AapAudioPlayer.instances.get(0);
    AapAudioPlayer guidance = AapAudioPlayer.instances.get(1);

    for (int mode : MODES) {
      AapAudioPlayer.reset();
      String m = " (mode " + mode + ")";
      // System stream: 0 and no handle.
      int[] h = {0};
      AudioDriver.check(AudioDriver.init(mode, SYSTEM, 2, 48000, 16, 3, h) == 0, "system init" + m);
      AudioDriver.check(h[0] == 0, "system stream gets no handle" + m);
      // Media twice: the same handle, the media instance.
      int[] h1 = {0}, h2 = {0};
      AudioDriver.check(AudioDriver.init(mode, MEDIA, 2, 48000, 16, 3, h1) == 0, "media init" + m);
      AudioDriver.check(AudioDriver.init(mode, MEDIA, 2, 48000, 16, 3, h2) == 0, "media init again" + m);
      AudioDriver.check(h1[0] != 0 && h1[0] == h2[0], "media twice: same handle" + m);
      AudioDriver.check(media.calls.equals(Arrays.asList("audioPlayerInit", "audioPlayerInit")),
                        "media instance initialised twice" + m + ": " + media.calls);
      AudioDriver.check("2/48000/16/3/a03".equals(media.lastConfig.toString()),
                        "configuration values in order" + m + ": " + media.lastConfig);
      int[] g = {0};
      AudioDriver.check(AudioDriver.init(mode, GUIDANCE, 1, 16000, 16, 3, g) == 0, "guidance init" + m);
      AudioDriver.check(g[0] != 0 && g[0] != h1[0], "guidance has its own handle" + m);
      AudioDriver.check(guidance.calls.contains("audioPlayerInit"), "guidance instance used" + m);
      AudioDriver.check(AudioDriver.logContains("Audio track init succeeded for guidance\n"), "log" + m);

      // Pushed bytes arrive exact, frame after frame.
      Random rnd = new Random(mode);
      byte[] all = new byte[0];
      for (int i = 0; i < 5; i++) {
        byte[] frame = new byte[4096 - i];
        rnd.nextBytes(frame);
        AudioDriver.check(AudioDriver.push(mode, h1[0], frame) == 0, "push" + m);
        all = concat(all, frame);
      }
      AudioDriver.check(Arrays.equals(media.bytes(), all), "bytes arrive exact" + m);
      AudioDriver.check(guidance.bytes().length == 0, "nothing on guidance" + m);
      // A null handle is refused before Java.
      AudioDriver.check(AudioDriver.push(mode, 0, new byte[8]) == -1, "null handle push" + m);
      AudioDriver.check(AudioDriver.push(mode, 77, new byte[8]) == -1, "unknown handle push" + m);
      AudioDriver.check(media.bytes().length == all.length, "refused pushes reach nothing" + m);

      // Java results come back unchanged.
      AapAudioPlayer.script("audioPlayerPlay", 5);
      AudioDriver.check(AudioDriver.play(mode, h1[0]) == 5, "play result" + m);
      AudioDriver.check(AudioDriver.play(mode, h1[0]) == 0, "play" + m);
      AudioDriver.check(AudioDriver.pause(mode, h1[0]) == 0, "pause" + m);
      AapAudioPlayer.script("audioPlayerStop", -3);
      AudioDriver.check(AudioDriver.stop(mode, g[0]) == -3, "stop result" + m);
      AudioDriver.check(AudioDriver.play(mode, 0) == -1, "play of handle 0" + m);
      AudioDriver.check(AudioDriver.logContains("Invalid handle\n"), "invalid handle line" + m);

      // Deinit: a zero handle, a null pointer, a failing deinit clears the handle.
      int[] zero = {0};
      AudioDriver.check(AudioDriver.deinit(mode, zero) == -1, "deinit of 0" + m);
      AudioDriver.check(AudioDriver.deinit(mode, null) == -1, "deinit of null" + m);
      AudioDriver.check(AudioDriver.logContains("Invalid handle pulPlayerHandle\n"), "null line" + m);
      AapAudioPlayer.script("audioPlayerDeinit", 9);
      AudioDriver.check(AudioDriver.deinit(mode, h1) == 9, "failing deinit returned" + m);
      AudioDriver.check(h1[0] == 0, "failing deinit clears the handle" + m);
      AudioDriver.check(AudioDriver.logContains("Failed to deinitialize the player\n"), "deinit line" + m);
      AudioDriver.check(AudioDriver.deinit(mode, g) == 0 && g[0] == 0, "deinit" + m);
      // The instance stays for a later init.
      int[] again = {0};
      AudioDriver.check(AudioDriver.init(mode, MEDIA, 2, 48000, 16, 1, again) == 0 && again[0] == h2[0],
                        "init after deinit" + m);
      // A failing init gives no handle.
      AapAudioPlayer.script("audioPlayerInit", 4);
      int[] failed = {123};
      AudioDriver.check(AudioDriver.init(mode, MEDIA, 2, 48000, 16, 3, failed) == 4, "failing init" + m);
      AudioDriver.check(failed[0] == 0, "failing init stores 0" + m);
      AudioDriver.check(AudioDriver.logContains("Audio track init failed for media\n"), "init fail line" + m);

      // Attach rules: a thread the VM knew stays attached, one it did not is
      // detached again.
      boolean expectAttached = mode != AudioDriver.NATIVE_THREAD;
      AudioDriver.check(AudioDriver.attachedAfterLastCall() == expectAttached, "attach state" + m);
      String caller = media.threads.get(media.threads.size() - 1);
      boolean onMain = caller.equals(Thread.currentThread().getName());
      AudioDriver.check(onMain == (mode == AudioDriver.JAVA_THREAD), "calling thread " + caller + m);
    }
    // Deinit while a push waits in the Java player: the player's deinit
    // wakes it, it answers -1, deinit returns once it has left, and every
    // call on the handle after is refused without reaching Java.
    AapAudioPlayer.reset();
    int[] hm = {0};
    AudioDriver.check(AudioDriver.init(AudioDriver.JAVA_THREAD, MEDIA, 2, 48000, 16, 3, hm) == 0, "media init");
    synchronized (AapAudioPlayer.held) {
      AapAudioPlayer.holdPushes = true;
    }
    final int handle = hm[0];
    final int[] pushed = {Integer.MIN_VALUE};
    Thread pusher = new Thread(() -> pushed[0] = AudioDriver.push(AudioDriver.NATIVE_THREAD, handle, new byte[64]));
    pusher.start();
    final long end = System.nanoTime() + 10_000_000_000L;
    synchronized (AapAudioPlayer.held) {
      while (AapAudioPlayer.pushesWaiting == 0 && System.nanoTime() < end) {
        try {
          AapAudioPlayer.held.wait(100);
        } catch (InterruptedException e) {
          break;
        }
      }
      AudioDriver.check(AapAudioPlayer.pushesWaiting == 1, "a push waits in the player");
    }
    int[] closing = {handle};
    AudioDriver.check(AudioDriver.deinit(AudioDriver.JAVA_THREAD, closing) == 0, "deinit while a push waits");
    try {
      pusher.join(10000);
    } catch (InterruptedException e) {
      AudioDriver.check(false, "interrupted");
    }
    AudioDriver.check(!pusher.isAlive() && pushed[0] == -1, "the waiting push answers -1: " + pushed[0]);
    synchronized (AapAudioPlayer.held) {
      AapAudioPlayer.holdPushes = false;
    }
    int before = media.calls.size();
    AudioDriver.check(AudioDriver.push(AudioDriver.JAVA_THREAD, handle, new byte[8]) == -1, "push after deinit");
    AudioDriver.check(AudioDriver.play(AudioDriver.NATIVE_THREAD, handle) == -1, "play after deinit");
    int[] twice = {handle};
    AudioDriver.check(AudioDriver.deinit(AudioDriver.JAVA_THREAD, twice) == -1 && twice[0] == 0, "second deinit");
    AudioDriver.check(media.calls.size() == before, "nothing reached the player after its deinit: " + media.calls);
    int[] reopened = {0};
    AudioDriver.check(AudioDriver.init(AudioDriver.JAVA_THREAD, MEDIA, 2, 48000, 16, 3, reopened) == 0
                      && reopened[0] == handle, "init opens the handle again");
    AudioDriver.check(AudioDriver.play(AudioDriver.JAVA_THREAD, handle) == 0, "play after init");
    System.out.println("audio adapter JNI test passed");
  }

  static byte[] concat(byte[] a, byte[] b) {
    byte[] r = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, r, a.length, b.length);
    return r;
  }
}
