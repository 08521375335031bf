package com.quelm.aapsdk.subscribe;

public class AapNavSubscriptionInfo {
  public int clusterType, navIconWidth, navIconHeight, navIconColorDepth, navMinIntervalMs;
}
