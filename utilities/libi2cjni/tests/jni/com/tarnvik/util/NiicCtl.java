package com.tarnvik.util;

// The application's I2C class as far as the natives go.
public class NiicCtl {
  public native int open(String path);
  public native int SetSlaveAddres(int fd, int address);
  public native int readByte(int fd, byte[] data, int size);
  public native int read(int fd, int[] data, int size);
  public native int readBurst(int fd, int register, int[] data, int size);
  public native int write(int fd, int[] data, int length);
  public native int close(int fd);
}
