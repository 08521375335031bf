package com.quelm.aapsdk.navigation;

public class NextTurnDistance extends AapNavigationData {
  public final int distance, time, displayDistance, unit;
  public NextTurnDistance(int distance, int time, int displayDistance, int unit) {
    this.distance = distance; this.time = time; this.displayDistance = displayDistance; this.unit = unit;
  }
}
