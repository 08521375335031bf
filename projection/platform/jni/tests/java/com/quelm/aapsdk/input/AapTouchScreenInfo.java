package com.quelm.aapsdk.input;

public class AapTouchScreenInfo {
  public int touchScreenType;
  public boolean bIsTouchScreenSecondary;
  public String devicePath;
  public boolean bInternal;
}
