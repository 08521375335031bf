package com.quelm.aapsdk;

public class AapSessionInfo {
  public final int reason, iconKind, state;
  public final byte[] icon;
  public final String description;
  public AapSessionInfo(int reason, int iconKind, byte[] icon, String description, int state) {
    this.reason = reason; this.iconKind = iconKind; this.icon = icon; this.description = description; this.state = state;
  }
}
