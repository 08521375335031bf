public class JniDemoTest {
  static native int add(int a, int b);
  static native String greet(String who);

  public static void main(String[] args) {
    System.loadLibrary("hujnidemo");
    check(add(40, 2) == 42, "add");
    check(add(Integer.MAX_VALUE, 1) == Integer.MIN_VALUE, "wrap");
    check("hello bench".equals(greet("bench")), "greet");
    System.out.println("jni demo passed");
  }

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }
}
