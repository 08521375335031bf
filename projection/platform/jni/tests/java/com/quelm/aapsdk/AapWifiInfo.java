package com.quelm.aapsdk;

public class AapWifiInfo {
  public String wifiApIpAddr;
  public int wifiApPortNo;
  public String wifiBSSID;
  public String wifiSSID;
  public String wifiPwd;
  public int wifiSecurityMode;
  public int numChannels;
  public int[] wifiChannels;
}
