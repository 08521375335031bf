package com.quelm.aapsdk.vec;

public class AapVecInfo {
  public int numVecServices;
  public AapVecService[] vecServices;
}
