package com.quelm.aapsdk.input;

public class AapTouchPadInfo {
  public int touchPadWidth, touchPadHeight, phyTouchPadWidth, phyTouchPadHeight;
  public boolean navigateUi, absoluteUi, isTapAsSelect;
  public int touchPadSenstivity;
}
