package com.quelm.aapsdk.device;

public class AapWiFiDevice extends AapDeviceData {
  public AapWiFiDevice() {}
}
