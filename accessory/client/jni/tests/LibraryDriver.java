// Natives of the media-library test's driver: the real daemon and a
// simulated phone offering a large library, in this process.
final class LibraryDriver {
  static {
    System.loadLibrary("appledevjnilibrarydriver");
  }

  // The library the phone offers: track i is the i-th the library lists.
  static String title(int i) {
    return String.format("Track %05d", i + 1);
  }
  static long id(int i) {
    return 0xF000000000000000L - 3L * i;
  }
  static int jazzTrack(int k) {
    return 3 * k;
  }

  static native long start(String plugin, int tracks);
  static native void stop(long rig);
  static native int plays(long rig);
  // {start index, ids...} of the n-th play of items (1 the first), waiting for it.
  static native long[] played(long rig, int n);
  static native String[] take(long textArray);
  static native long longs(long[] values);
  static native void release(long pointer);

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static void checkEq(Object want, Object got, String what) {
    if (want == null ? got != null : !want.equals(got))
      throw new AssertionError(what + ": want " + want + ", got " + got);
  }
}
