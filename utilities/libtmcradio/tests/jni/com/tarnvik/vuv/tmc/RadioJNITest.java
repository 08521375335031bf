package com.tarnvik.vuv.tmc;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

// The radio natives in a real JVM, the tuner on a pseudo-terminal.
public class RadioJNITest {
  static byte[] fill(int n, int value) {
    byte[] b = new byte[n];
    Arrays.fill(b, (byte) value);
    return b;
  }

  static String sentence(String body, int delta) {
    int x = 0;
    for (char c : body.toCharArray()) x ^= c;
    return String.format("$%s*%02X\r\n", body, (x + delta) & 0xFF);
  }

  static byte[] ascii(String s) {
    return s.getBytes(StandardCharsets.US_ASCII);
  }

  // Pops the next message, waiting for it.
  static byte[] next(RadioJNI r) throws InterruptedException {
    TmcDriver.check(TmcDriver.eventually(() -> r.getRecvStatus() == 1), "a message arrives");
    r.popData();
    byte[] data = r.getRecvData();
    TmcDriver.checkEq(data.length, r.getRecvDataLen(), "length of the current message");
    return data;
  }

  public static void main(String[] args) throws Exception {
    TmcDriver.check(TmcDriver.setup(), "pseudo-terminal linked at /dev/tnt0");
    System.loadLibrary("tmcradio");
    TmcDriver.checkEq(1, TmcDriver.countLog("JNI_OnLoad"), "JNI_OnLoad logged");
    RadioJNI r = new RadioJNI();
    r.startDaemon();
    r.startDaemon();
    TmcDriver.checkEq(1, TmcDriver.countLog("==== Start RadioTMC ===="), "one dispatch thread");
    TmcDriver.checkEq(0, r.getRecvStatus(), "nothing yet");
    r.popData();
    TmcDriver.checkEq(0, r.getRecvDataLen(), "pop of an empty queue leaves no message");
    TmcDriver.checkEq(0, r.getRecvData().length, "empty current message");

    receive(r);
    queueLimit(r);
    send(r);
    parse(r);
    System.out.println("RadioJNITest passed");
  }

  static void receive(RadioJNI r) throws Exception {
    byte[] hello = ascii("$PLTCM,+\r\n");
    TmcDriver.check(TmcDriver.masterWrite(hello), "tuner writes");
    TmcDriver.check(Arrays.equals(hello, next(r)), "bytes come back whole");
    TmcDriver.checkEq(0, r.getRecvStatus(), "queue empty again");

    byte[] burst = new byte[120];
    for (int i = 0; i < burst.length; i++) burst[i] = (byte) (i + 1);
    TmcDriver.check(TmcDriver.masterWrite(burst), "burst written");
    TmcDriver.check(Arrays.equals(Arrays.copyOfRange(burst, 0, 100), next(r)), "first 100 bytes");
    TmcDriver.check(Arrays.equals(Arrays.copyOfRange(burst, 100, 120), next(r)), "then 20");
  }

  static void queueLimit(RadioJNI r) throws Exception {
    // Full-size messages: each read of the dispatch thread takes exactly one.
    byte[] ten = new byte[1000];
    for (int i = 0; i < 10; i++) Arrays.fill(ten, i * 100, i * 100 + 100, (byte) (i + 1));
    TmcDriver.check(TmcDriver.masterWrite(ten), "ten messages written");
    TmcDriver.check(TmcDriver.eventually(() -> TmcDriver.countLog("push failed. msg queue is full!!") == 1),
        "the tenth is refused");
    TmcDriver.checkEq(1, r.getRecvStatus(), "queue holds messages");
    TmcDriver.check(Arrays.equals(fill(100, 1), next(r)), "oldest first");
    TmcDriver.check(TmcDriver.masterWrite(fill(100, 0x55)), "one more written");
    for (int i = 2; i <= 9; i++) TmcDriver.check(Arrays.equals(fill(100, i), next(r)), "message " + i);
    TmcDriver.check(Arrays.equals(fill(100, 0x55), next(r)), "the pop made room for a new one");
    TmcDriver.checkEq(0, r.getRecvStatus(), "the refused tenth is gone");
    TmcDriver.checkEq(1, TmcDriver.countLog("push failed. msg queue is full!!"), "refused once");
  }

  static void send(RadioJNI r) {
    byte[] out = ascii("$PLTCM,H2,0001*00\r\n");
    r.sendMessage(out);
    TmcDriver.check(Arrays.equals(out, TmcDriver.masterRead(out.length)), "sendMessage reaches the tuner");
    r.sendMessage(new byte[0]);
    r.sendMessage(null);
  }

  static void parse(RadioJNI r) {
    byte[] h2 = ascii(sentence("PLTCM,H2,1234", 0));
    Object[][] cases = {
        {"H2 with the right checksum", h2, h2.length, 1234},
        {"H2 with a wrong checksum", ascii(sentence("PLTCM,H2,1234", 1)), -2, 0},
        {"plus", ascii(sentence("PLTCM,+", 0)), -2, 1},
        {"two sentences give the first", ascii(sentence("PLTCM,H2,9876", 0) + sentence("PLTCM,+", 0)), -2, 9876},
        {"size above the array is cut to it", h2, h2.length + 500, 1234},
        {"negative size parses nothing", ascii(sentence("PLTCM,+", 0)), -1, 0},
        {"null array", null, 10, 0},
    };
    for (Object[] c : cases) {
      byte[] data = (byte[]) c[1];
      int size = (Integer) c[2] == -2 ? data.length : (Integer) c[2];
      TmcDriver.checkEq(c[3], r.parseData(data, size), (String) c[0]);
    }
    // A sentence split over two calls completes in the second.
    TmcDriver.checkEq(0, r.parseData(h2, h2.length - 3), "first part of a sentence");
    TmcDriver.checkEq(1234, r.parseData(Arrays.copyOfRange(h2, h2.length - 3, h2.length), 3), "its rest");
    TmcDriver.check(TmcDriver.countLog("RX Checksum Error [PLTCM,H2,1234,") >= 1, "checksum error logged");
    // The negative size above parsed nothing: the parser starts clean.
    TmcDriver.checkEq(1, r.parseData(ascii(sentence("PLTCM,+", 0)), 12), "clean after a negative size");
  }
}
