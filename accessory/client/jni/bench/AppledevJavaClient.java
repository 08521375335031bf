import com.brackmoor.tavo.jni.JXQIpodClientJNI;

// A short Java client on the bridge: lists the daemon's devices, prints its
// events and, on an iAP2 device, walks ARTIST and plays an item.
public class AppledevJavaClient {
  public static void main(String[] args) throws Exception {
    System.loadLibrary("appledevclientjni");
    long c = JXQIpodClientJNI.jxq_ipod_connect(null);
    if (c == 0) {
      System.out.println("cannot connect to the accessory daemon");
      System.exit(1);
    }
    JXQIpodClientJNI.jxq_ipod_set_event_cb(c, JXQIpodClientJNI.EVENT_CB_get(), 0);
    JXQIpodClientJNI.jxq_ipod_set_loopthread(c, 1);
    int n = JXQIpodClientJNI.jxq_ipod_device_count(c);
    System.out.println("devices: " + n);
    int iap2 = -1;
    for (int i = 0; i < n; i++) {
      int protocol = JXQIpodClientJNI.jxq_ipod_device_protocol(c, i);
      System.out.println("  " + JXQIpodClientJNI.jxq_ipod_device_serial(c, i) + " protocol "
          + protocol + " transport " + JXQIpodClientJNI.jxq_ipod_device_transport_mode(c, i));
      if (protocol == 2 && iap2 < 0) iap2 = i;
    }
    if (iap2 < 0) {
      System.out.println("no iAP2 device: browsing skipped");
    } else if (JXQIpodClientJNI.jxq_ipod_open_session_sync(c, iap2) == 1) {
      JXQIpodClientJNI.jxq_ipod_media_lib_reset_selection(c, JXQIpodClientJNI.JXQIPOD_HIERARCHY_AUDIO_get());
      JXQIpodClientJNI.jxq_ipod_media_lib_select_category(c, JXQIpodClientJNI.JXQIPOD_CATEGORY_ARTIST_get());
      int count = JXQIpodClientJNI.jxq_ipod_media_lib_get_items_count(c);
      System.out.println("ARTIST: " + count + " items");
      int shown = Math.min(count, 10);
      long names = shown > 0 ? JXQIpodClientJNI.jxq_ipod_media_lib_get_items(c, 0, shown) : 0;
      for (int i = 0; names != 0 && i < shown; i++)
        System.out.println("  " + i + ": " + JXQIpodClientJNI.jxq_ipod_record(c, i));
      if (names != 0 && JXQIpodClientJNI.jxq_ipod_media_lib_select_item(c, 0) == 1)
        System.out.println("play: " + JXQIpodClientJNI.jxq_ipod_media_lib_play_current_selection(c, 0));
      else
        System.out.println("play skipped: " + JXQIpodClientJNI.jxq_ipod_get_error_message(c));
    }
    JXQIpodClientJNI.jxq_ipod_set_loopthread(c, 0);
    JXQIpodClientJNI.jxq_ipod_close(c);
    System.out.println("java client done");
    System.exit(0);
  }
}
