package com.quelm.aapsdk.device;

public class AapDevice {
  public String deviceName;
  public String serialID;
  public int deviceType;
  public AapDeviceData devData;
  public AapDevice(String deviceName, String serialID, int deviceType, AapDeviceData devData) {
    this.deviceName = deviceName; this.serialID = serialID; this.deviceType = deviceType; this.devData = devData;
  }
}
