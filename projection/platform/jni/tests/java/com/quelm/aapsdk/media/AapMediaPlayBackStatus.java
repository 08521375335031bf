package com.quelm.aapsdk.media;

public class AapMediaPlayBackStatus {
}
