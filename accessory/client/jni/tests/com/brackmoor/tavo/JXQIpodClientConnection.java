package com.brackmoor.tavo;

import com.brackmoor.tavo.jni.JXQIpodClientJNI;
import com.brackmoor.tavo.jni.PtrJXQIpodEvent;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;

// Test version: reads each event record during the call, as the real one must.
public class JXQIpodClientConnection {
  public static final class Seen {
    public final long type;
    public final String serial;
    public final int mode;
    public final long listenerId;
    public final String thread;

    Seen(long type, String serial, int mode, long listenerId, String thread) {
      this.type = type;
      this.serial = serial;
      this.mode = mode;
      this.listenerId = listenerId;
      this.thread = thread;
    }
  }

  public static final BlockingQueue<Seen> events = new LinkedBlockingQueue<>();

  static void eventListenerCallback(PtrJXQIpodEvent event, long listenerId) {
    long p = event.pointer;
    events.add(new Seen(JXQIpodClientJNI.jxq_ipod_event_type(p),
        JXQIpodClientJNI.jxq_ipod_event_get_serial(p), JXQIpodClientJNI.jxq_ipod_event_mode_changed(p),
        listenerId, Thread.currentThread().getName()));
  }
}
