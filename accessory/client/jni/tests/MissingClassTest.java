import com.brackmoor.tavo.jni.JXQIpodClientJNI;

// The bridge without the application's event classes on the class path.
public class MissingClassTest {
  public static void main(String[] args) throws Exception {
    AppledevDriver.captureLogs();
    System.loadLibrary("appledevclientjni");
    long daemon = AppledevDriver.daemonStart(2);
    long client = JXQIpodClientJNI.jxq_ipod_connect(null);
    AppledevDriver.check(client != 0, "connected");
    AppledevDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_open_session_sync(client, 0), "session");

    JXQIpodClientJNI.jxq_ipod_set_event_cb(client, JXQIpodClientJNI.EVENT_CB_get(), 0);
    AppledevDriver.checkEq(1, AppledevDriver.countLogs("W/TavO-IPodService: local_event_class is null"),
        "missing class logged");
    AppledevDriver.checkEq(JXQIpodClientJNI.EVENT_CB_get(), AppledevDriver.eventCbOf(client),
        "registration still reaches the library");

    // Events without a Java class to receive them are dropped; requests go on.
    AppledevDriver.daemonPushEvent(daemon, "mode_changed", "SERIAL-A", 1);
    AppledevDriver.daemonAnswerInt(daemon, 72, 1);
    for (int i = 0; i < 3; i++)
      AppledevDriver.checkEq(1, JXQIpodClientJNI.jxq_ipod_launchapplication_sync(client, "app"),
          "request after a dropped event");
    JXQIpodClientJNI.jxq_ipod_close(client);
    AppledevDriver.daemonStop(daemon);
    System.out.println("MissingClassTest passed");
    System.exit(0);
  }
}
