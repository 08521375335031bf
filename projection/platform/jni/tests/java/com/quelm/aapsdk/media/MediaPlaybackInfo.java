package com.quelm.aapsdk.media;

public class MediaPlaybackInfo extends AapMediaPlayBackStatus {
  public final int state, duration;
  public final String source;
  public final boolean shuffle, repeat, repeatOne;
  public MediaPlaybackInfo(int state, String source, int duration, boolean shuffle, boolean repeat, boolean repeatOne) {
    this.state = state; this.source = source; this.duration = duration; this.shuffle = shuffle; this.repeat = repeat; this.repeatOne = repeatOne;
  }
}
