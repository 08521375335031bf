package com.quelm.aapsdk.navigation;

public class NavigationStatusEvent extends AapNavigationData {
  public final int status;
  public NavigationStatusEvent(int status) { this.status = status; }
}
