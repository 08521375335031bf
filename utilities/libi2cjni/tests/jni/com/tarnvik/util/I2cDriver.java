package com.tarnvik.util;

// Natives of the test-only library: the simulated adapter and a log tap.
final class I2cDriver {
  static {
    System.loadLibrary("i2cjnitestdriver");
  }

  static native void setup();
  static native String[] lines();
  static native void clear();
  static native void shortNext();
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
