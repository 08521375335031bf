package com.quelm.aapsdk.media;

public class MediaPlaybackMetadata extends AapMediaPlayBackStatus {
  public final String song, album, artist, playlist;
  public final byte[] albumArt;
  public final int duration, rating;
  public MediaPlaybackMetadata(String song, String album, String artist, byte[] albumArt, String playlist, int duration, int rating) {
    this.song = song; this.album = album; this.artist = artist; this.albumArt = albumArt; this.playlist = playlist; this.duration = duration; this.rating = rating;
  }
}
