package com.quelm.aapsdk;

// Variant lacking displayParE4: an application class older than the natives.
public class AapExtAttributes {
  public int sslRootCertLen;
  public byte[] sslRootCert;
  public int sslClientCertLen;
  public byte[] sslClientCert;
  public int sslClientKeyLen;
  public byte[] sslClientKey;
  public String huMake, huModel;
  public int displayWidth, displayHeight;
  public int numInputDev;
  public int[] inputDevType;
  public com.quelm.aapsdk.input.AapTouchScreenInfo touchScreenInfo;
  public com.quelm.aapsdk.input.AapTouchPadInfo touchPadInfo;
  public com.quelm.aapsdk.input.AapKeyInfo keyInfo;
  public int numVideoReslns;
  public com.quelm.aapsdk.stream.AapVideoRes[] videoReslns;
  public int videoCodec, videoFps, decoderAdditionalDepth;
  public int mediaAudioCodec, mediaBps;
  public String mediaDeviceID;
  public int guidanceAudioCodec, guidanceBps;
  public String guidanceDeviceID;
  public int micAudioCodec, micBps;
  public String micDeviceID;
  public int numSubscription;
  public int[] subscriptionList;
  public com.quelm.aapsdk.subscribe.AapNavSubscriptionInfo navSubscriptionInfo;
  public com.quelm.aapsdk.subscribe.AapRadioSubscriptionInfo radioSubscriptionInfo;
  public com.quelm.aapsdk.vec.AapVecInfo vecInfo;
}
