package com.quelm.aapsdk.subscribe;

public class AapRadioSubscriptionInfo {
  public int numRadio;
  public AapRadioConfig[] radioConfig;
}
