package com.tarnvik.pelto.manager.led;

// Natives of the test-only library: the simulated controller and a log tap.
final class LedDriver {
  static {
    System.loadLibrary("ledctltestdriver");
  }

  static native void setup();
  static native void remove();
  static native void answer(int a, int b, int c, int d);
  static native int[][] requests();
  static native void failNext();
  static native int callOnLoad();
  static native int openCount();
  static native int countLog(String needle);

  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  static void checkEq(Object want, Object got, String what) {
    if (want == null ? got != null : !want.equals(got))
      throw new AssertionError(what + ": want " + want + ", got " + got);
  }
}
