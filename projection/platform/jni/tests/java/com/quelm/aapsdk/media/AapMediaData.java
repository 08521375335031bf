package com.quelm.aapsdk.media;

public class AapMediaData {
}
