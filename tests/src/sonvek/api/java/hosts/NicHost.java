// A host object that lists the network interfaces its test sets (null lists none).
public class NicHost extends EventHost {
    public String nics = null;
    public int nicListCalls = 0;

    public synchronized String onPlatformGetNetworkInterfaceDeviceList() {
        nicListCalls++;
        return nics;
    }
}
