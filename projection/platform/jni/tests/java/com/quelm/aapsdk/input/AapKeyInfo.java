package com.quelm.aapsdk.input;

public class AapKeyInfo {
  public int numKeyCodes;
  public int[] keyCodes;
}
