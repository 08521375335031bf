package com.quelm.aapsdk;

// Variant lacking rcvMid.
public class AapVersionInfo {
  public byte[] rcvMajor = new byte[5];
  public byte[] rcvMinor = new byte[5];
  public int[] values;
  public void setVersionInfo(int a, int b, int c, int d, int e, int f, int g, int h, int i) {
    values = new int[] {a, b, c, d, e, f, g, h, i};
  }
}
