// Application classes lacking a field the natives read: the native returns
// -1 with "Failed to get field ID for ...", sends nothing and keeps nothing.
import com.quelm.aapsdk.AapExtAttributes;
import com.quelm.aapsdk.AapIface;
import com.quelm.aapsdk.AapVersionInfo;
import com.quelm.aapsdk.IAapCallbacks;
import java.lang.reflect.Proxy;

public class ProjJniMissingFieldTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.out.println("FAIL " + what + "\n" + ApiRecorder.logText());
    }
  }

  public static void main(String[] args) {
    ApiRecorder.install();
    AapIface iface = new AapIface();
    IAapCallbacks cbs = (IAapCallbacks) Proxy.newProxyInstance(IAapCallbacks.class.getClassLoader(),
        new Class<?>[] {IAapCallbacks.class}, (proxy, m, a) -> null);

    ApiRecorder.reset();
    AapExtAttributes x = new AapExtAttributes();
    x.sslRootCert = new byte[0];
    x.sslClientCert = new byte[0];
    x.sslClientKey = new byte[0];
    x.huMake = "Acme";
    x.huModel = "HU";
    check(iface.aapSetExtendedAttributes(1, x) == -1, "extended attributes lacking displayParE4 give -1");
    check(ApiRecorder.logContains("Failed to get field ID for display PAR"), "missing field logged");
    check(ApiRecorder.calls() == 0, "nothing sent");

    ApiRecorder.reset();
    check(iface.aapGetSDKVersion(new AapVersionInfo()) == -1, "version info lacking rcvMid gives -1");
    check(ApiRecorder.logContains("Failed to get field ID for rcvMid"), "missing rcvMid logged");

    // Created in the SDK but not reachable from Java: the session is ended
    // again and everything made for it released.
    ApiRecorder.reset();
    final long refs = ApiRecorder.globalRefs();
    check(iface.aapCreateSession(null, cbs, null) == -1, "create without mSessionHandle gives -1");
    check(ApiRecorder.logContains("Failed to get field ID for session handle ID"), "missing handle field logged");
    check("destroy_session".equals(ApiRecorder.lastCall()), "the SDK session is destroyed again");
    check(ApiRecorder.globalRefs() == refs, "no global reference left");
    check(ApiRecorder.contexts() == 0, "no context left");
    ApiRecorder.uninstall();
    if (failures != 0) System.exit(1);
    System.out.println("missing-field checks passed");
  }
}
