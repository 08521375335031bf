package com.quelm.aapsdk.phone;

public class AapPhoneStatus {
  public final CallerInfo[] calls;
  public final int signalStrength;
  public AapPhoneStatus(CallerInfo[] calls, int signalStrength) { this.calls = calls; this.signalStrength = signalStrength; }
}
