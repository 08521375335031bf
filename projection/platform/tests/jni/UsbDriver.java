// Drives the USB adapter's native entries from the test-only native library.
public class UsbDriver {
  public static final int JAVA_THREAD = 0;
  public static final int NATIVE_THREAD = 1;
  public static final int ATTACHED_NATIVE = 2;

  public static final int INIT = 0, CHECK = 1, CONFIGURE = 2, WRITE = 3, READ = 4, RELEASE = 5,
      CLOSE = 6, EXIT = 7;

  public static native int call(int mode, int op, String serial, byte[] buf, int length, int timeout);
  public static native int lastErrno();
  public static native boolean attachedAfterLastCall();

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }
}
