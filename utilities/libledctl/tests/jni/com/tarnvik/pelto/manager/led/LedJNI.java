package com.tarnvik.pelto.manager.led;

// The application's LED class as far as the natives go.
public class LedJNI {
  public native int ledSetValue(int a, int b, int c);
  public native int ledSetColorRGB(int r, int g, int b);
  public native int ledGetColorRGB();
}
