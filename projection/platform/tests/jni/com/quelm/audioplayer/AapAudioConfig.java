package com.quelm.audioplayer;

// Test double of the application's audio configuration record.
public class AapAudioConfig {
  public int channels, sampleRate, bitsPerSample, audioType, streamType;

  public void setAapAudioConfig(int channels, int sampleRate, int bitsPerSample, int audioType,
                                int streamType) {
    this.channels = channels;
    this.sampleRate = sampleRate;
    this.bitsPerSample = bitsPerSample;
    this.audioType = audioType;
    this.streamType = streamType;
  }

  @Override
  public String toString() {
    return channels + "/" + sampleRate + "/" + bitsPerSample + "/" + audioType + "/"
        + Integer.toHexString(streamType);
  }
}
