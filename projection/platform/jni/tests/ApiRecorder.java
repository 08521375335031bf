// Natives of libprojjnirecorder: a recording table in place of the SDK calls
// of libprojjni, and events delivered through its callback table.
public final class ApiRecorder {
  static {
    System.loadLibrary("projjni");
    System.loadLibrary("projjnirecorder");
  }

  private ApiRecorder() {}

  public static native void install();
  public static native void uninstall();
  public static native void reset();
  public static native void setResult(int result);
  public static native int calls();
  public static native String lastCall();
  public static native byte[] record();
  public static native long arg(int index);
  public static native boolean logContains(String needle);
  public static native String logText();
  public static native long globalRefs();
  public static native long contexts();
  public static native int sessionEvent();
  public static native int windowRefs(int windowId);
  // The live session's queue peaks and bounds (see recorder.cpp), or null.
  public static native long[] sessionQueues();
  // Slot numbers of the callback table; 100 and 101 are the two exported
  // callbacks outside it.
  public static native String layout();
  public static native boolean writePki(String dir);
  public static native int fire(int slot, long[] nums, String[] texts, byte[] bytes, boolean nullUser);
}
