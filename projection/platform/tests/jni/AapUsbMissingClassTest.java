// Without the application's USB class every entry answers -1 and nothing crashes.
public class AapUsbMissingClassTest {
  public static void main(String[] args) {
    System.loadLibrary("projusb");
    System.loadLibrary("projusbdriver");
    byte[] b = new byte[4];
    for (int mode : new int[] {UsbDriver.JAVA_THREAD, UsbDriver.NATIVE_THREAD}) {
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.INIT, null, null, 0, 0) == -1, "init");
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.CHECK, "X", null, 0, 0) == -1, "check");
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.CONFIGURE, "X", null, 0, 0) == -1, "configure");
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, b, 4, 10) == -1, "read");
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.WRITE, null, b, 4, 10) == -1, "write");
      UsbDriver.call(mode, UsbDriver.CLOSE, "X", null, 0, 0);
      UsbDriver.call(mode, UsbDriver.EXIT, null, null, 0, 0);
    }
    System.out.println("USB adapter without its class passed");
  }
}
