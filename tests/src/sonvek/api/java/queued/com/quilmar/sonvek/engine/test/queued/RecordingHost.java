package com.quilmar.sonvek.engine.test.queued;

import com.quilmar.sonvek.engine.Engine;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Predicate;

/**
 * A host engine object that keeps every event it is told, in order, for the tests to wait on, and
 * counts the audio up-calls. Events are "name" with the id and the document or bytes they carried.
 */
public class RecordingHost extends Engine {
    /** One event as the host received it. */
    public static final class Event {
        public final String name, id, json;
        public final byte[] bytes;

        Event(String name, String id, String json, byte[] bytes) {
            this.name = name;
            this.id = id;
            this.json = json;
            this.bytes = bytes;
        }

        @Override
        public String toString() {
            return name + "(" + id + ")";
        }
    }

    /** The host's audio object of engine mode 1: counts its calls. */
    public static class CountingAudio extends Engine.Audio {
        public final AtomicInteger recordingStarts = new AtomicInteger(), recordingStops = new AtomicInteger();
        public final AtomicInteger playoutStarts = new AtomicInteger(), playoutStops = new AtomicInteger();
        public final List<String> metadata = new ArrayList<>();

        private synchronized void seen(String m) { metadata.add(m); }

        @Override public int onStartAudioRecording(String m) { seen(m); recordingStarts.incrementAndGet(); return 0; }
        @Override public int onStopAudioRecording(String m) { seen(m); recordingStops.incrementAndGet(); return 0; }
        @Override public int onStartAudioPlayout(String m) { seen(m); playoutStarts.incrementAndGet(); return 0; }
        @Override public int onStopAudioPlayout(String m) { seen(m); playoutStops.incrementAndGet(); return 0; }
    }

    private final List<Event> events = new ArrayList<>();
    public final AtomicInteger setups = new AtomicInteger(), cleanups = new AtomicInteger(), sessionIdAsks = new AtomicInteger();
    public final AtomicInteger audioCreates = new AtomicInteger(), audioDestroys = new AtomicInteger();
    public volatile CountingAudio audio;

    /** Called with each event after it is kept, on the thread that delivered it, outside the host's lock. */
    public volatile java.util.function.Consumer<Event> whenDelivered;

    private void add(String name, String id, String json, byte[] bytes) {
        Event e = new Event(name, id, json, bytes);
        synchronized (this) {
            events.add(e);
            notifyAll();
        }
        java.util.function.Consumer<Event> c = whenDelivered;
        if (c != null) {
            c.accept(e);
        }
    }

    /** The first event (from the start) that matches, waiting up to timeoutMs; null when none came. */
    public synchronized Event await(Predicate<Event> p, long timeoutMs) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMs;
        while (true) {
            for (Event e : events) {
                if (p.test(e)) {
                    return e;
                }
            }
            long left = end - System.currentTimeMillis();
            if (left <= 0) {
                return null;
            }
            wait(left);
        }
    }

    public Event await(String name, String id, long timeoutMs) throws InterruptedException {
        return await(e -> e.name.equals(name) && (id == null || id.equals(e.id)), timeoutMs);
    }

    public synchronized List<Event> all(String name, String id) {
        List<Event> r = new ArrayList<>();
        for (Event e : events) {
            if (e.name.equals(name) && (id == null || id.equals(e.id))) {
                r.add(e);
            }
        }
        return r;
    }

    public synchronized void clear() { events.clear(); }

    /** The events so far with their documents, for a failure message. */
    public synchronized String describe() {
        StringBuilder b = new StringBuilder();
        for (Event e : events) {
            b.append(e).append(' ').append(e.json).append('\n');
        }
        return b.toString();
    }

    /** The first matching event, or an assertion failure that lists what came instead. */
    public Event expect(String name, String id, long timeoutMs) throws InterruptedException {
        Event e = await(name, id, timeoutMs);
        if (e == null) {
            throw new AssertionError("no " + name + "(" + id + ") came; the events were:\n" + describe());
        }
        return e;
    }

    /** The interfaces the host lists to the engine: loopback unless a test names another. */
    public volatile String nics = nicList("lo", "127.0.0.1", true);

    public static String nicList(String name, String address, boolean loopback) {
        return "{\"list\":[{\"name\":\"" + name + "\",\"family\":2,\"address\":\"" + address + "\","
             + "\"available\":true,\"isLoopback\":" + loopback + ",\"supportsMulticast\":true}]}";
    }

    @Override public String onPlatformGetNetworkInterfaceDeviceList() { return nics; }

    // ---- audio up-calls ----
    @Override public int setupAndroidAudio(String m) { setups.incrementAndGet(); return 0; }
    @Override public int cleanupAndroidAudio(String m) { cleanups.incrementAndGet(); return 0; }
    @Override public int getAndroidAudioSessionId() { sessionIdAsks.incrementAndGet(); return 0; }
    @Override public Audio onCreateAudio(String m) {
        audioCreates.incrementAndGet();
        audio = newAudio();
        return audio;
    }

    /** The audio object onCreateAudio hands the engine. */
    protected CountingAudio newAudio() { return new CountingAudio(); }
    @Override public void onDestroyAudio() { audioDestroys.incrementAndGet(); }

    // ---- events ----
    @Override public void onEngineStarted(String x) { add("onEngineStarted", "", x, null); }
    @Override public void onEngineStopped(String x) { add("onEngineStopped", "", x, null); }
    @Override public void onEngineGroupByGroupPcmPowerLevels(String x) { add("onEngineGroupByGroupPcmPowerLevels", "", x, null); }
    @Override public void onGroupCreated(String id, String x) { add("onGroupCreated", id, x, null); }
    @Override public void onGroupCreateFailed(String id, String x) { add("onGroupCreateFailed", id, x, null); }
    @Override public void onGroupDeleted(String id, String x) { add("onGroupDeleted", id, x, null); }
    @Override public void onGroupConnected(String id, String x) { add("onGroupConnected", id, x, null); }
    @Override public void onGroupJoined(String id, String x) { add("onGroupJoined", id, x, null); }
    @Override public void onGroupJoinFailed(String id, String x) { add("onGroupJoinFailed", id, x, null); }
    @Override public void onGroupLeft(String id, String x) { add("onGroupLeft", id, x, null); }
    @Override public void onGroupTxStarted(String id, String x) { add("onGroupTxStarted", id, x, null); }
    @Override public void onGroupTxEnded(String id, String x) { add("onGroupTxEnded", id, x, null); }
    @Override public void onGroupTxFailed(String id, String x) { add("onGroupTxFailed", id, x, null); }
    @Override public void onGroupRxStarted(String id, String x) { add("onGroupRxStarted", id, x, null); }
    @Override public void onGroupRxEnded(String id, String x) { add("onGroupRxEnded", id, x, null); }
    @Override public void onGroupRxMuted(String id, String x) { add("onGroupRxMuted", id, x, null); }
    @Override public void onGroupRxUnmuted(String id, String x) { add("onGroupRxUnmuted", id, x, null); }
    @Override public void onGroupTxMuted(String id, String x) { add("onGroupTxMuted", id, x, null); }
    @Override public void onGroupTxUnmuted(String id, String x) { add("onGroupTxUnmuted", id, x, null); }
    @Override public void onGroupBlobSent(String id, String x) { add("onGroupBlobSent", id, x, null); }
    @Override public void onGroupBlobSendFailed(String id, String x) { add("onGroupBlobSendFailed", id, x, null); }
    @Override public void onGroupRtpSent(String id, String x) { add("onGroupRtpSent", id, x, null); }
    @Override public void onGroupRtpSendFailed(String id, String x) { add("onGroupRtpSendFailed", id, x, null); }
    @Override public void onGroupRawSent(String id, String x) { add("onGroupRawSent", id, x, null); }
    @Override public void onGroupRawSendFailed(String id, String x) { add("onGroupRawSendFailed", id, x, null); }
    @Override public void onGroupTimelineReportFailed(String id, String x) { add("onGroupTimelineReportFailed", id, x, null); }
    @Override public void onGroupHealthReportFailed(String id, String x) { add("onGroupHealthReportFailed", id, x, null); }
    @Override public void onGroupStatsReportFailed(String id, String x) { add("onGroupStatsReportFailed", id, x, null); }
    @Override public void onGroupReconfigured(String id, String x) { add("onGroupReconfigured", id, x, null); }
    @Override public void onGroupReconfigurationFailed(String id, String x) { add("onGroupReconfigurationFailed", id, x, null); }
    @Override public void onBridgeCreated(String id, String x) { add("onBridgeCreated", id, x, null); }
    @Override public void onBridgeCreateFailed(String id, String x) { add("onBridgeCreateFailed", id, x, null); }
    @Override public void onBridgeDeleted(String id, String x) { add("onBridgeDeleted", id, x, null); }
    @Override public void onGroupRxSpeakersChanged(String id, String json, String x) { add("onGroupRxSpeakersChanged", id, json, null); }
    @Override public void onGroupAssetDiscovered(String id, String json, String x) { add("onGroupAssetDiscovered", id, json, null); }
    @Override public void onGroupTimelineReport(String id, String json, String x) { add("onGroupTimelineReport", id, json, null); }
    @Override public void onGroupHealthReport(String id, String json, String x) { add("onGroupHealthReport", id, json, null); }
    @Override public void onGroupStatsReport(String id, String json, String x) { add("onGroupStatsReport", id, json, null); }
    @Override public void onGroupTimelineEventStarted(String id, String json, String x) { add("onGroupTimelineEventStarted", id, json, null); }
    @Override public void onGroupTimelineEventEnded(String id, String json, String x) { add("onGroupTimelineEventEnded", id, json, null); }
    @Override public void onGroupRxVolumeChanged(String id, int l, int r, String x) { add("onGroupRxVolumeChanged", id, l + "," + r, null); }
    @Override public void onGroupBlobReceived(String id, String info, byte[] blob, long size, String x) {
        add("onGroupBlobReceived", id, info, blob == null ? null : Arrays.copyOf(blob, (int) size));
    }
    @Override public void onGroupRtpReceived(String id, String header, byte[] payload, long size, String x) {
        add("onGroupRtpReceived", id, header, payload == null ? null : Arrays.copyOf(payload, (int) size));
    }
    @Override public void onGroupRawReceived(String id, byte[] raw, long size, String x) {
        add("onGroupRawReceived", id, null, raw == null ? null : Arrays.copyOf(raw, (int) size));
    }
}
