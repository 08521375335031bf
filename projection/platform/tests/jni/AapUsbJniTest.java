import com.java.usb.Aapusb;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.Arrays;
import java.util.List;

// The USB adapter in a real JVM against a Java double of the application's
// USB class.
public class AapUsbJniTest {
  static final int EIO = 5, ETIMEDOUT = 110;
  static final int[] MODES = {UsbDriver.JAVA_THREAD, UsbDriver.NATIVE_THREAD,
                              UsbDriver.ATTACHED_NATIVE};

  static void expectCalls(String what, String... want) {
    List<String> got = Aapusb.takeCalls();
    UsbDriver.check(got.equals(Arrays.asList(want)), what + ": " + got);
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("projusb");
    System.loadLibrary("projusbdriver");
    UsbDriver.check(Aapusb.instance != null, "one instance made at load");
    Aapusb.connect();
    Aapusb.phone.setSoTimeout(5000);
    InputStream fromHu = Aapusb.phone.getInputStream();
    OutputStream toHu = Aapusb.phone.getOutputStream();

    for (int mode : MODES) {
      String m = " (mode " + mode + ")";
      Aapusb.takeCalls();
      Aapusb.initResult = 3;
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.INIT, null, null, 0, 0) == 3, "init result" + m);
      // Threads the VM did not know are detached again; known ones stay.
      UsbDriver.check(UsbDriver.attachedAfterLastCall() == (mode != UsbDriver.NATIVE_THREAD),
                      "attach rules" + m);
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.CHECK, "ACC1", null, 0, 0) == 1, "accessory mode" + m);
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.CHECK, "OTHER", null, 0, 0) == 0, "not accessory" + m);
      Aapusb.configureResult = 0;
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.CONFIGURE, "ACC1", null, 0, 0) == 0, "configure" + m);
      expectCalls("set-up calls" + m, "usbInit", "usbCheckAoaModeWithSerialID:ACC1",
                  "usbCheckAoaModeWithSerialID:OTHER", "usbConfigureAoaDevice:ACC1");
      // A null serial never reaches Java.
      for (int op : new int[] {UsbDriver.CONFIGURE, UsbDriver.CHECK, UsbDriver.RELEASE}) {
        UsbDriver.check(UsbDriver.call(mode, op, null, null, 0, 0) == -1, "null serial op " + op + m);
      }
      UsbDriver.call(mode, UsbDriver.CLOSE, null, null, 0, 0);
      expectCalls("null serial makes no Java call" + m);

      // Write: bytes reach the phone; -110 is a time-out, other negatives EIO.
      byte[] out = {1, 2, 3, 4, 5};
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.WRITE, null, out, 5, 500) == 5, "write" + m);
      byte[] got = new byte[5];
      int n = 0;
      while (n < 5) n += fromHu.read(got, n, 5 - n);
      UsbDriver.check(Arrays.equals(got, out), "written bytes arrive" + m);
      Aapusb.nextWrite = -110;
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.WRITE, null, out, 5, 500) == -110, "write time-out" + m);
      UsbDriver.check(UsbDriver.lastErrno() == ETIMEDOUT, "time-out errno" + m);
      Aapusb.nextWrite = -7;
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.WRITE, null, out, 5, 500) == -7, "write error" + m);
      UsbDriver.check(UsbDriver.lastErrno() == EIO, "error errno" + m);
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.WRITE, null, null, 5, 500) == -1, "null write buffer" + m);

      // Read: bytes from the phone; empty array 0; null and over-long -1 with
      // the caller's buffer untouched.
      toHu.write(new byte[] {9, 8, 7});
      toHu.flush();
      byte[] in = new byte[16];
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, in, 16, 1200) == 3, "read" + m);
      UsbDriver.check(in[0] == 9 && in[1] == 8 && in[2] == 7 && in[3] == 0, "read bytes" + m);
      byte[] marked = new byte[8];
      Arrays.fill(marked, (byte) 0x55);
      byte[] before = marked.clone();
      Aapusb.nextRead = new byte[0];
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, marked, 8, 1200) == 0, "empty read" + m);
      UsbDriver.check(Arrays.equals(marked, before), "empty read leaves the buffer" + m);
      Aapusb.nextReadNull = true;
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, marked, 8, 1200) == -1, "null read" + m);
      UsbDriver.check(UsbDriver.lastErrno() == EIO, "null read errno" + m);
      UsbDriver.check(Arrays.equals(marked, before), "null read leaves the buffer" + m);
      Aapusb.nextRead = new byte[9];
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, marked, 8, 1200) == -1, "over-long read" + m);
      UsbDriver.check(UsbDriver.lastErrno() == EIO, "over-long read errno" + m);
      UsbDriver.check(Arrays.equals(marked, before), "over-long read leaves the buffer" + m);
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, null, 8, 1200) == -1, "null read buffer" + m);
      // Nothing from the phone within the time-out: an empty array, 0.
      UsbDriver.check(UsbDriver.call(mode, UsbDriver.READ, null, marked, 8, 50) == 0, "read time-out" + m);

      UsbDriver.check(UsbDriver.call(mode, UsbDriver.RELEASE, "ACC1", null, 0, 0) == 0, "release" + m);
      UsbDriver.call(mode, UsbDriver.CLOSE, "ACC1", null, 0, 0);
      UsbDriver.call(mode, UsbDriver.EXIT, null, null, 0, 0);
      List<String> tail = Aapusb.takeCalls();
      UsbDriver.check(tail.subList(tail.size() - 3, tail.size()).equals(
                          Arrays.asList("usbReleaseInterface:ACC1", "usbClose:ACC1", "usbExit")),
                      "tear-down calls" + m + ": " + tail);
    }
    System.out.println("USB adapter JNI test passed");
  }
}
