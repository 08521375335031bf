package com.quelm.aapsdk.subscribe;

public class AapRadioConfig {
  public int radioType, startFreq, endFreq, freqGap;
}
