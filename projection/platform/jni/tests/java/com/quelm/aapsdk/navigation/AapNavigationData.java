package com.quelm.aapsdk.navigation;

public class AapNavigationData {
}
