package com.tarnvik.pelto.manager.led;

import java.util.Arrays;

// The LED natives in a real JVM against the simulated controller.
public class LedJNITest {
  public static void main(String[] args) {
    LedDriver.setup();
    System.loadLibrary("ledctl");
    LedJNI led = new LedJNI();
    LedDriver.checkEq(0x10006, LedDriver.callOnLoad(), "JNI 1.6 with the class present");

    LedDriver.checkEq(0, led.ledSetValue(1, 2, 3), "set value");
    LedDriver.checkEq(0, led.ledSetColorRGB(255, -1, 0x10000), "set colour");
    LedDriver.answer(0x00FF8040, 7, 8, 9);
    LedDriver.checkEq(0x00FF8040, led.ledGetColorRGB(), "the driver's first word");
    int[][] want = {
        {0x4010F101, 1, 2, 3, 0},
        {0x4010F103, 255, -1, 0x10000, 0},
        {0x8010F102, 0x00FF8040, 7, 8, 9},
    };
    LedDriver.check(Arrays.deepEquals(want, LedDriver.requests()),
        "records: " + Arrays.deepToString(LedDriver.requests()));
    LedDriver.checkEq(0, LedDriver.openCount(), "each call closes the device");
    LedDriver.check(LedDriver.countLog("[Java_com_tarnvik_pelto_manager_led_LedJNI_LedgetColorRGB:") >= 2,
        "entry and exit logged");

    LedDriver.failNext();
    LedDriver.checkEq(-1, led.ledSetColorRGB(1, 2, 3), "refused request");
    LedDriver.checkEq(1, LedDriver.countLog("led_ctrl ioctl failed error[5]!!"), "refusal logged");
    LedDriver.checkEq(0, LedDriver.openCount(), "closed after a refusal");

    LedDriver.remove();
    LedDriver.checkEq(-1, led.ledGetColorRGB(), "missing device");
    LedDriver.checkEq(-1, led.ledSetValue(1, 2, 3), "missing device");
    LedDriver.checkEq(2, LedDriver.countLog("led_ctrl device open failed !!"), "open failures logged");
    System.out.println("LedJNITest passed");
  }
}
