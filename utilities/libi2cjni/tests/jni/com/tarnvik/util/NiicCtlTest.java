package com.tarnvik.util;

import java.util.Arrays;
import java.util.List;

// The I2C natives in a real JVM against the simulated adapter.
public class NiicCtlTest {
  interface Call {
    int run(NiicCtl n, int fd);
  }

  static final class Case {
    final String what;
    final Call call;
    final int want;
    final List<String> transcript;  // lines after the slave address
    final String log;

    Case(String what, Call call, int want, List<String> transcript, String log) {
      this.what = what;
      this.call = call;
      this.want = want;
      this.transcript = transcript;
      this.log = log;
    }
  }

  public static void main(String[] args) {
    I2cDriver.setup();
    System.loadLibrary("i2cjni");
    NiicCtl n = new NiicCtl();

    int fd = n.open("/dev/i2c-1");
    I2cDriver.check(fd >= 0, "adapter opens");
    I2cDriver.checkEq(0, n.SetSlaveAddres(fd, 0x50), "slave address");
    I2cDriver.checkEq(Arrays.asList("SLAVE 50"), Arrays.asList(I2cDriver.lines()), "request 0x0706");

    int[] ints = new int[4];
    byte[] bytes = new byte[4];
    int[] wrote = {0x101, 2, 3};
    int[] big = new int[300];
    Case[] cases = {
        new Case("write {0x101, 2, 3} sends 01 02 03", (c, f) -> c.write(f, wrote, 3), 3,
            List.of("50 W 01 02 03"), null),
        new Case("readBurst of register 0x10 writes it and reads two", (c, f) -> c.readBurst(f, 0x10, ints, 2), 2,
            List.of("WRRD 0", "50 W 10 ; 50 R B0 B1"), null),
        new Case("readBurst takes the register's low byte", (c, f) -> c.readBurst(f, 0x1F0, ints, 1), 1,
            List.of("WRRD 0", "50 W F0 ; 50 R 90"), null),
        new Case("readByte with size 0", (c, f) -> c.readByte(f, bytes, 0), -1, List.of(), "I2C: array size <= 0"),
        new Case("read with a negative size", (c, f) -> c.read(f, ints, -3), -1, List.of(), "I2C: array size <= 0"),
        new Case("readBurst with size 0", (c, f) -> c.readBurst(f, 0x10, ints, 0), -1, List.of(),
            "I2C: read buffer array size <= 0"),
        new Case("write of length 256", (c, f) -> c.write(f, big, 256), -1, List.of(), "I2C: array size <= 0 | > 255"),
        new Case("write of length 0", (c, f) -> c.write(f, wrote, 0), -1, List.of(), "I2C: array size <= 0 | > 255"),
        new Case("write longer than its array", (c, f) -> c.write(f, wrote, 4), -1, List.of(), "above the array's length"),
        new Case("write of 255 from a longer array", (c, f) -> c.write(f, big, 255), 255,
            List.of("50 W " + String.join(" ", java.util.Collections.nCopies(255, "00"))), null),
        new Case("readByte above its array", (c, f) -> c.readByte(f, bytes, 5), -1, List.of(), "above the array's length"),
        new Case("read above its array", (c, f) -> c.read(f, ints, 300), -1, List.of(), "above the array's length"),
        new Case("readBurst above its array", (c, f) -> c.readBurst(f, 1, ints, 5), -1, List.of(),
            "above the array's length"),
        new Case("write of a null array", (c, f) -> c.write(f, null, 3), 0, List.of(), "I2C: no array"),
        new Case("read of a null array", (c, f) -> c.read(f, null, 3), -1, List.of(), "I2C: no array"),
    };
    for (Case c : cases) {
      I2cDriver.clear();
      int before = c.log == null ? 0 : I2cDriver.countLog(c.log);
      I2cDriver.checkEq(c.want, c.call.run(n, fd), c.what);
      I2cDriver.checkEq(c.transcript, Arrays.asList(I2cDriver.lines()), c.what + ": transcript");
      if (c.log != null) I2cDriver.checkEq(before + 1, I2cDriver.countLog(c.log), c.what + ": logged");
    }
    I2cDriver.check(ints[0] == 0x90 && ints[1] == 0xB1, "bursts stored: " + Arrays.toString(ints));

    reads(n, fd);
    paths(n);
    I2cDriver.checkEq(0, n.close(fd), "close");
    I2cDriver.checkEq(0, I2cDriver.openCount(), "no descriptor left open");
    System.out.println("NiicCtlTest passed");
  }

  static void reads(NiicCtl n, int fd) {
    // Plain reads continue from the register pointer the last write left.
    int[] w = {0x20};
    I2cDriver.checkEq(1, n.write(fd, w, 1), "pointer to 0x20");
    int[] ints = {-1, -1, -1};
    I2cDriver.checkEq(3, n.read(fd, ints, 3), "read of three");
    I2cDriver.check(Arrays.equals(new int[] {0xC0, 0xC1, 0xC2}, ints), "bytes as 0-255: " + Arrays.toString(ints));
    byte[] b = new byte[2];
    I2cDriver.checkEq(2, n.readByte(fd, b, 2), "readByte of two");
    I2cDriver.check(b[0] == (byte) 0xC3 && b[1] == (byte) 0xC4, "signed bytes as they came");

    // A short read fails and leaves the array untouched.
    int[] keep = {7, 7};
    I2cDriver.shortNext();
    int before = I2cDriver.countLog("I2C read failed!");
    I2cDriver.checkEq(-1, n.read(fd, keep, 2), "short read");
    I2cDriver.check(Arrays.equals(new int[] {7, 7}, keep), "array untouched after a short read");
    I2cDriver.checkEq(before + 1, I2cDriver.countLog("I2C read failed!"), "short read logged");
    I2cDriver.shortNext();
    I2cDriver.checkEq(-1, n.write(fd, new int[] {1, 2}, 2), "short write");
    I2cDriver.check(I2cDriver.countLog("Write to the i2c device failed! 1") >= 1, "short write logged");

    // Only exactly the size asked is a success, 256 bytes and more too.
    byte[] big = new byte[300];
    I2cDriver.shortNext();
    I2cDriver.checkEq(-1, n.readByte(fd, big, 1), "nothing came");
    I2cDriver.shortNext();
    I2cDriver.checkEq(-1, n.readByte(fd, big, 257), "256 of 257 came");
    I2cDriver.checkEq(300, n.readByte(fd, big, 300), "300 that came are a success");

    // Nobody at 0x51.
    I2cDriver.checkEq(0, n.SetSlaveAddres(fd, 0x51), "address 0x51");
    I2cDriver.checkEq(-1, n.read(fd, ints, 1), "no acknowledge");
    I2cDriver.checkEq(-1, n.SetSlaveAddres(fd, 0x7FFF), "address refused by the adapter");
    I2cDriver.check(I2cDriver.countLog("I2C: Can't set slave address!") >= 1, "refusal logged");
  }

  static void paths(NiicCtl n) {
    I2cDriver.check(n.open("/dev/i2c-9") < 0, "missing node");
    String p63 = "/dev/" + "x".repeat(58);
    String p64 = p63 + "y";
    I2cDriver.checkEq(63, p63.length(), "63 characters");
    I2cDriver.check(n.open(p63) < 0, "63 characters try the path (missing)");
    int before = I2cDriver.countLog("too long");
    I2cDriver.checkEq(-1, n.open(p64), "64 characters");
    I2cDriver.checkEq(before + 1, I2cDriver.countLog("too long"), "long path logged");
    I2cDriver.checkEq(-1, n.open(null), "null path");
    I2cDriver.check(I2cDriver.countLog("Can't get file name!") >= 1, "null path logged");
  }
}
