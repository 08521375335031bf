package com.brackmoor.tavo;

import com.brackmoor.tavo.jni.JXQIpodClientJNI;
import com.brackmoor.tavo.jni.PtrJXQIpodEvent;

// Bench version: prints each event while its record is valid.
public class JXQIpodClientConnection {
  static void eventListenerCallback(PtrJXQIpodEvent event, long listenerId) {
    long p = event.pointer;
    int type = JXQIpodClientJNI.jxq_ipod_event_type(p);
    System.out.println("event " + JXQIpodClientJNI.get_event_string(type) + " serial="
        + JXQIpodClientJNI.jxq_ipod_event_get_serial(p));
  }
}
