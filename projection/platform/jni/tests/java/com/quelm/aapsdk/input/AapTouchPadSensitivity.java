package com.quelm.aapsdk.input;

public class AapTouchPadSensitivity {
  public int touchPadSenstivity;
}
