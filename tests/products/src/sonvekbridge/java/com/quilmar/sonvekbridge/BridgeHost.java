package com.quilmar.sonvekbridge;

import java.util.ArrayList;
import java.util.List;

// The host object of the native test: records the run notices in order and hands out the network
// interface list the test sets.
public class BridgeHost {
    public String nics = "{\"list\":[]}";
    private final List<String> events = new ArrayList<>();

    private synchronized void record(String event) {
        events.add(event);
    }

    public synchronized String eventsText() {
        return String.join(",", events);
    }

    public void onProductStarting(int v) { record("starting:" + v); }
    public void onProductStarted(int v) { record("started:" + v); }
    public void onProductStopped(int rc) { record("stopped:" + rc); }

    public String getAndroidNetworkInterfaceDeviceList() {
        return nics;
    }
}
