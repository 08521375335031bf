package com.quelm.aapsdk.navigation;

public class NextTurnInfo extends AapNavigationData {
  public final String roadName;
  public final int turnSide, turnEvent, turnAngle, turnNumber;
  public final byte[] turnImage;
  public NextTurnInfo(String roadName, int turnSide, int turnEvent, byte[] turnImage, int turnAngle, int turnNumber) {
    this.roadName = roadName; this.turnSide = turnSide; this.turnEvent = turnEvent; this.turnImage = turnImage; this.turnAngle = turnAngle; this.turnNumber = turnNumber;
  }
}
