// The audio adapter loaded where the application's player classes are
// missing: loading succeeds and every entry answers -1.
public class AapAudioMissingClassTest {
  public static void main(String[] args) {
    System.loadLibrary("projaudiodriver");
    AudioDriver.startLogCapture();
    System.loadLibrary("projaudio");
    AudioDriver.check(AudioDriver.logContains("Failed to find class com/quelm/audioplayer/AapAudioPlayer"),
                      "missing class logged");
    for (int mode = 0; mode < 3; mode++) {
      int[] h = {0};
      AudioDriver.check(AudioDriver.init(mode, 0xA03, 2, 48000, 16, 3, h) == -1, "init");
      AudioDriver.check(h[0] == 0, "no handle");
      AudioDriver.check(AudioDriver.logContains("Failed to allocate memory for media player\n"), "init line");
      AudioDriver.check(AudioDriver.push(mode, 1, new byte[16]) == -1, "push");
      AudioDriver.check(AudioDriver.play(mode, 1) == -1, "play");
      AudioDriver.check(AudioDriver.stop(mode, 2) == -1, "stop");
      int[] one = {1};
      AudioDriver.check(AudioDriver.deinit(mode, one) == -1, "deinit");
    }
    System.out.println("audio adapter without player classes passed");
  }
}
