package com.quelm.aapsdk.stream;

public class AapProjectionData {
  public int videoResolution;
  public AapProjectionData(int videoResolution) { this.videoResolution = videoResolution; }
}
