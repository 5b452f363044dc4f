import java.util.ArrayList;
import java.util.List;

// The host object of the tests: answers the services' calls from fields the test sets and records
// every notice with the thread it arrived on.
public class HostCallbacks {
    public String nics = "";
    public String[] roots = new String[0];
    public final List<String> events = new ArrayList<>();
    public String lastThreadName = "";
    public boolean lastThreadWasDaemon = false;

    private synchronized void record(String event) {
        events.add(event);
        lastThreadName = Thread.currentThread().getName();
        lastThreadWasDaemon = Thread.currentThread().isDaemon();
    }

    public synchronized String eventsText() {
        return String.join(",", events);
    }

    public void onProductStarting(int v) { record("starting:" + v); }
    public void onProductStarted(int v) { record("started:" + v); }
    public void onProductStopped(int rc) { record("stopped:" + rc); }
    public void onNote(String s) { record("note:" + s); }

    public String getAndroidNetworkInterfaceDeviceList() {
        record("nics");
        return nics;
    }

    public String[] onPlatformGetTrustedRootCertificates() {
        record("roots");
        return roots;
    }
}
