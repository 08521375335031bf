package com.quelm.aapsdk.stream;

public class AapVideoRes {
  public AapProjectionData projData;
  public int density, realDensity, heightMargin, widthMargin;
}
