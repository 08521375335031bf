package com.quelm.aapsdk.device;

public class AapDeviceData {
  public AapDeviceData() {}
}
