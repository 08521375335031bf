package com.quelm.aapsdk.device;

public class AapUSBDevice extends AapDeviceData {
  public int vendorID;
  public int productID;
  public AapUSBDevice(int vendorID, int productID) { this.vendorID = vendorID; this.productID = productID; }
}
