// Natives of the test-only driver library.
final class AppledevDriver {
  static {
    System.loadLibrary("appledevjnidriver");
  }

  static native void captureLogs();
  static native String[] logs();
  static native int callOnLoad();

  static native long daemonStart(int protocol);
  static native void daemonStop(long daemon);
  static native void daemonAnswerInt(long daemon, int code, int value);
  static native void daemonAnswerHash(long daemon, int code, String[] keys, int[] values, String error);
  static native void daemonPushEvent(long daemon, String name, String serial, int value);
  static native void daemonSilent(long daemon, int code);
  static native void daemonHoldUntilStop(long daemon, int code);
  static native int daemonHeld(long daemon);
  static native int daemonRequests(long daemon, int code);
  static native String daemonLastText(long daemon, int code);
  static native byte[] daemonLastTextBytes(long daemon, int code);
  static native void daemonAnswerErrorBytes(long daemon, int code, byte[] error);

  static native long alloc(int bytes);
  static native void release(long pointer);
  static native int peekInt(long pointer);
  static native void pokeBytes(long pointer, byte[] bytes);
  static native long eventCbOf(long client);

  static int countLogs(String line) {
    int n = 0;
    for (String l : logs()) if (l.equals(line)) n++;
    return n;
  }

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static void checkEq(Object want, Object got, String what) {
    if (want == null ? got != null : !want.equals(got))
      throw new AssertionError(what + ": want " + want + ", got " + got);
  }
}
