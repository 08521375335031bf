package com.tarnvik.pelto.manager.led;

// Without the Java class JNI_OnLoad logs and refuses with -1.
public class LedMissingClassTest {
  public static void main(String[] args) {
    LedDriver.setup();
    LedDriver.checkEq(-1, LedDriver.callOnLoad(), "JNI_OnLoad refuses");
    LedDriver.checkEq(1, LedDriver.countLog("Can not find a class"), "class not found logged");
    LedDriver.checkEq(1, LedDriver.countLog("[JNI_OnLoad] ERROR: register Led_JNI failed"), "failure logged");
    System.out.println("LedMissingClassTest passed");
  }
}
