package com.tarnvik.vuv.tmc;

// The radio application's class as far as the natives go.
public class RadioJNI {
  public native void startDaemon();
  public native int getRecvStatus();
  public native void popData();
  public native int getRecvDataLen();
  public native byte[] getRecvData();
  public native void sendMessage(byte[] data);
  public native int parseData(byte[] data, int size);
}
