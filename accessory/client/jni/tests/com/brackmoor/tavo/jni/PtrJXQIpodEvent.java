package com.brackmoor.tavo.jni;

// Test version: the address of an event record, valid during the callback.
public class PtrJXQIpodEvent {
  public final long pointer;
  public final boolean owned;

  public PtrJXQIpodEvent(long pointer, boolean owned) {
    this.pointer = pointer;
    this.owned = owned;
  }
}
