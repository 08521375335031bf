package com.java.usb;

import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

// Test double of the application's USB class: scripted results, and bulk
// transfers over a loopback socket whose other end is the "phone".
public class Aapusb {
  public static Aapusb instance;
  public static final List<String> calls = new ArrayList<>();
  public static int initResult = 0;
  public static String accessorySerial = "ACC1";
  public static int configureResult = 0;
  // Non-null: the next read answers this instead of reading the socket.
  public static byte[] nextRead;
  public static boolean nextReadNull;
  // Non-zero: the next write answers this.
  public static int nextWrite;
  public static Socket device;  // the head unit's end; null: transfers succeed at once
  public static Socket phone;   // the test's end

  public Aapusb() {
    instance = this;
  }

  public static synchronized void connect() throws Exception {
    try (ServerSocket server = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      phone = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort());
      device = server.accept();
    }
  }

  static synchronized void note(String call) {
    calls.add(call);
  }

  public static synchronized List<String> takeCalls() {
    List<String> c = new ArrayList<>(calls);
    calls.clear();
    return c;
  }

  public int usbInit() {
    note("usbInit");
    return initResult;
  }

  public boolean usbCheckAoaModeWithSerialID(String serial) {
    note("usbCheckAoaModeWithSerialID:" + serial);
    return accessorySerial.equals(serial);
  }

  public int usbConfigureAoaDevice(String serial) {
    note("usbConfigureAoaDevice:" + serial);
    return configureResult;
  }

  public int usbBulkTransferWrite(byte[] data, int length, int timeout) {
    note("usbBulkTransferWrite:" + length + ":" + timeout);
    if (nextWrite != 0) {
      int r = nextWrite;
      nextWrite = 0;
      return r;
    }
    if (device == null) return length;  // no phone: every write succeeds at once
    try {
      OutputStream out = device.getOutputStream();
      out.write(data, 0, length);
      out.flush();
      return length;
    } catch (Exception e) {
      return -1;
    }
  }

  public byte[] usbBulkTransferRead(byte[] data, int length, int timeout) {
    note("usbBulkTransferRead:" + length + ":" + timeout);
    if (nextReadNull) {
      nextReadNull = false;
      return null;
    }
    if (nextRead != null) {
      byte[] r = nextRead;
      nextRead = null;
      return r;
    }
    if (device == null) return new byte[length];  // no phone: a full chunk at once
    try {
      device.setSoTimeout(timeout);
      InputStream in = device.getInputStream();
      byte[] buf = new byte[length];
      int n = in.read(buf, 0, length);
      return n < 0 ? null : Arrays.copyOf(buf, n);
    } catch (SocketTimeoutException e) {
      return new byte[0];
    } catch (Exception e) {
      return null;
    }
  }

  public int usbReleaseInterface(String serial) {
    note("usbReleaseInterface:" + serial);
    return 0;
  }

  public void usbClose(String serial) {
    note("usbClose:" + serial);
  }

  public void usbExit() {
    note("usbExit");
  }
}
