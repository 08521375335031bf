package com.quelm.aapsdk.phone;

public class CallerInfo {
  public final int callState, duration;
  public final String number, callerId, numberType;
  public final byte[] thumbnail;
  public CallerInfo(int callState, String number, String callerId, String numberType, int duration, byte[] thumbnail) {
    this.callState = callState; this.number = number; this.callerId = callerId; this.numberType = numberType; this.duration = duration; this.thumbnail = thumbnail;
  }
}
