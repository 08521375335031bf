// Drives the audio adapter's native entries from the test-only native
// library, on the calling Java thread or on native threads.
public class AudioDriver {
  // Where an entry runs.
  public static final int JAVA_THREAD = 0;        // attached: the JVM's own thread
  public static final int NATIVE_THREAD = 1;      // a native thread the VM does not know
  public static final int ATTACHED_NATIVE = 2;    // a native thread that attached itself

  public static native int init(int mode, int stream, int channels, int rate, int bits, int type,
                                int[] handle);
  public static native int push(int mode, int handle, byte[] data);
  public static native int play(int mode, int handle);
  public static native int pause(int mode, int handle);
  public static native int stop(int mode, int handle);
  // handle[0] in and out; a null array passes a null pointer.
  public static native int deinit(int mode, int[] handle);
  // Whether the thread of the last call was attached to the VM after the entry returned.
  public static native boolean attachedAfterLastCall();

  public static native void startLogCapture();
  public static native boolean logContains(String text);

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }
}
