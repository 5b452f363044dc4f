package com.quilmar.sonvek.engine.test.loaded;

import com.quilmar.sonvek.engine.Engine;
import com.quilmar.sonvek.engine.test.LoadedHost;

import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A host application's engine object as small as it gets: it drives the engine and keeps its events. */
public class LifeHost extends Engine implements LoadedHost {
    private final LinkedBlockingQueue<String> events = new LinkedBlockingQueue<>();

    @Override public void load(String libraryPath) { System.load(libraryPath); }
    @Override public int initialize(String policy, String identity, String dir) { return sonvekInitialize(policy, identity, dir); }
    @Override public int start() { return sonvekStart(); }
    @Override public int stop() { return sonvekStop(); }
    @Override public int shutdown() { return sonvekShutdown(); }

    @Override public String nextEvent(long timeoutMs) throws InterruptedException {
        return events.poll(timeoutMs, TimeUnit.MILLISECONDS);
    }

    @Override public void onEngineStarted(String eventExtraJson) { events.add("onEngineStarted:" + eventExtraJson); }
    @Override public void onEngineStopped(String eventExtraJson) { events.add("onEngineStopped:" + eventExtraJson); }
}
