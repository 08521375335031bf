package com.tarnvik.vuv.tmc;

// Natives of the test-only library: the tuner's end of the line and a log tap.
final class TmcDriver {
  static {
    System.loadLibrary("tmcradiotestdriver");
  }

  static native boolean setup();
  static native boolean masterWrite(byte[] bytes);
  static native byte[] masterRead(int n);
  static native int countLog(String needle);

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static void checkEq(Object want, Object got, String what) {
    if (want == null ? got != null : !want.equals(got))
      throw new AssertionError(what + ": want " + want + ", got " + got);
  }

  // Polls cond for up to 10 s.
  static boolean eventually(java.util.function.BooleanSupplier cond) throws InterruptedException {
    long end = System.nanoTime() + 10_000_000_000L;
    while (System.nanoTime() < end) {
      if (cond.getAsBoolean()) return true;
      Thread.sleep(5);
    }
    return cond.getAsBoolean();
  }
}
