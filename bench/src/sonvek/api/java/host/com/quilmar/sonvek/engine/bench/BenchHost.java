package com.quilmar.sonvek.engine.bench;

import com.quilmar.sonvek.engine.Engine;

import java.util.concurrent.atomic.AtomicLong;

/** The benchmark's host: engine mode 1 audio of its own, and a count of the events of the flood. */
public class BenchHost extends Engine {
    public final AtomicLong healthReports = new AtomicLong();
    public volatile boolean connected = false;
    public volatile boolean receiving = false;

    // The group's multicast runs on the loopback interface of the benchmark's namespace.
    @Override
    public String onPlatformGetNetworkInterfaceDeviceList() {
        return "{\"list\":[{\"name\":\"lo\",\"family\":2,\"address\":\"127.0.0.1\","
             + "\"available\":true,\"isLoopback\":true,\"supportsMulticast\":true}]}";
    }

    @Override
    public Audio onCreateAudio(String metadata) { return new Audio(); }

    @Override
    public void onGroupHealthReport(String id, String healthReportJson, String eventExtraJson) {
        healthReports.incrementAndGet();
    }

    @Override
    public void onGroupConnected(String id, String eventExtraJson) { connected = true; }

    @Override
    public void onGroupRxStarted(String id, String eventExtraJson) { receiving = true; }

    public long healthReportCount() { return healthReports.get(); }
    public boolean isReceiving() { return receiving; }
    public boolean isConnected() { return connected; }
}
