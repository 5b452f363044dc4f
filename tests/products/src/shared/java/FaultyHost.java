// A host object whose methods return null or throw.
public class FaultyHost {
    public String getAndroidNetworkInterfaceDeviceList() { return null; }
    public String[] onPlatformGetTrustedRootCertificates() { throw new IllegalStateException("no roots"); }
    public void onProductStarting(int v) { throw new RuntimeException("refused"); }
    public String plainString() { return "still works"; }
}
