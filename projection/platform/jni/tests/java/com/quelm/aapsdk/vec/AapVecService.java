package com.quelm.aapsdk.vec;

public class AapVecService {
  public String serviceName;
  public int numApps;
  public String[] appsName;
}
