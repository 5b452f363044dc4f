package com.quilmar.sonvek.engine.test.queued;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.ToIntFunction;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The queued natives and the host-fed audio natives, driven as a host application drives them. */
class QueuedNativesTest {
    static final int OK = 0, INVALID = -1, NOT_INITIALIZED = -2, FAILURE = -4, NOT_STARTED = -5;
    static final long WAIT_MS = 20000;
    static final String IDENTITY = "{\"nodeId\":\"{b5c8e2f0-1b2c-4d5e-8f90-123456789abc}\",\"userId\":\"queued\"}";

    RecordingHost host = new RecordingHost();
    Path dir;

    @BeforeAll
    static void loadLibrary() {
        System.load(System.getProperty("sonvek.library"));
    }

    @AfterEach
    void shutdown() {
        host.sonvekShutdown();
    }

    String policy(String audio) throws Exception {
        return policy(audio, "");
    }

    String policy(String audio, String discovery) throws Exception {
        dir = Files.createTempDirectory("sv_api_java_queued");
        return policyIn(dir, audio, discovery);
    }

    /** The engine's policy on "lo" with its data in dir, and an "audio" and a "discovery" section when they are not empty. */
    static String policyIn(Path dir, String audio, String discovery) {
        return "{\"security\":{\"certificate\":{\"certificate\":\"test-certificate\",\"key\":\"test-key\"}},"
             + "\"dataDirectory\":\"" + dir + "\",\"networking\":{\"defaultNic\":\"lo\"},"
             + "\"timelines\":{\"enabled\":false},\"internals\":{\"watchdog\":{\"enabled\":false}}"
             + (audio.isEmpty() ? "" : ",\"audio\":" + audio)
             + (discovery.isEmpty() ? "" : ",\"discovery\":" + discovery) + "}";
    }

    /** A JSON string holding the text, for the PEM files a policy carries. */
    static String jsonText(String s) {
        return "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n") + "\"";
    }

    static String group(String id, int type, int port) {
        String g = "{\"id\":\"" + id + "\",\"type\":" + type + ",\"name\":\"" + id + "\","
                 + "\"rx\":{\"address\":\"239.42.63.1\",\"port\":" + port + "},"
                 + "\"tx\":{\"address\":\"239.42.63.1\",\"port\":" + port + "},\"timeline\":{\"enabled\":false}";
        if (type == 1) {
            g += ",\"txAudio\":{\"encoder\":1,\"enabled\":true,\"framingMs\":20}";
        }
        return g + "}";
    }

    static final String DEVICES = "\"registry\":{\"inputs\":[{\"hardwareId\":\"mic\",\"isDefault\":true,\"name\":\"mic\"}],"
            + "\"outputs\":[{\"hardwareId\":\"spk\",\"isDefault\":true,\"name\":\"spk\"}]}";

    void start(String policy) throws Exception {
        assertEquals(OK, host.sonvekInitialize(policy, IDENTITY, dir.toString()));
        assertEquals(OK, host.sonvekStart());
        host.expect("onEngineStarted", null, WAIT_MS);
    }

    /** Every queued native with arguments that a started engine accepts. */
    static Map<String, ToIntFunction<RecordingHost>> everyQueuedNative() {
        byte[] b = {1, 2, 3};
        Map<String, ToIntFunction<RecordingHost>> m = new LinkedHashMap<>();
        m.put("sonvekCreateGroup", h -> h.sonvekCreateGroup("{}"));
        m.put("sonvekDeleteGroup", h -> h.sonvekDeleteGroup("none"));
        m.put("sonvekJoinGroup", h -> h.sonvekJoinGroup("none"));
        m.put("sonvekLeaveGroup", h -> h.sonvekLeaveGroup("none"));
        m.put("sonvekBeginGroupTx", h -> h.sonvekBeginGroupTx("none", 0, 0));
        m.put("sonvekBeginGroupTxAdvanced", h -> h.sonvekBeginGroupTxAdvanced("none", "{}"));
        m.put("sonvekEndGroupTx", h -> h.sonvekEndGroupTx("none"));
        m.put("sonvekSetGroupRxTag", h -> h.sonvekSetGroupRxTag("none", (short) 1));
        m.put("sonvekMuteGroupRx", h -> h.sonvekMuteGroupRx("none"));
        m.put("sonvekUnmuteGroupRx", h -> h.sonvekUnmuteGroupRx("none"));
        m.put("sonvekMuteGroupTx", h -> h.sonvekMuteGroupTx("none"));
        m.put("sonvekUnmuteGroupTx", h -> h.sonvekUnmuteGroupTx("none"));
        m.put("sonvekSetGroupRxVolume", h -> h.sonvekSetGroupRxVolume("none", 50, 50));
        m.put("sonvekSetGroupRules", h -> h.sonvekSetGroupRules("none", "{}"));
        m.put("sonvekUpdatePresenceDescriptor", h -> h.sonvekUpdatePresenceDescriptor("none", "{}", 0));
        m.put("sonvekReconfigureGroup", h -> h.sonvekReconfigureGroup("none", "{}"));
        m.put("sonvekSendGroupBlob", h -> h.sonvekSendGroupBlob("none", b, 3, "{}"));
        m.put("sonvekSendGroupRtp", h -> h.sonvekSendGroupRtp("none", b, 3, "{}"));
        m.put("sonvekSendGroupRaw", h -> h.sonvekSendGroupRaw("none", b, 3, "{}"));
        m.put("sonvekRegisterGroupRtpHandler", h -> h.sonvekRegisterGroupRtpHandler("none", (short) 100));
        m.put("sonvekUnregisterGroupRtpHandler", h -> h.sonvekUnregisterGroupRtpHandler("none", (short) 100));
        m.put("sonvekPlatformServiceDiscovered", h -> h.sonvekPlatformServiceDiscovered("s", "{}"));
        m.put("sonvekPlatformServiceRediscovered", h -> h.sonvekPlatformServiceRediscovered("s", "{}"));
        m.put("sonvekPlatformServiceUndiscovered", h -> h.sonvekPlatformServiceUndiscovered("s"));
        m.put("sonvekQueryGroupTimeline", h -> h.sonvekQueryGroupTimeline("none", "{}"));
        m.put("sonvekQueryGroupHealth", h -> h.sonvekQueryGroupHealth("none"));
        m.put("sonvekQueryGroupStats", h -> h.sonvekQueryGroupStats("none"));
        m.put("sonvekSetMissionId", h -> h.sonvekSetMissionId("m"));
        m.put("sonvekCreateBridge", h -> h.sonvekCreateBridge("{}"));
        m.put("sonvekDeleteBridge", h -> h.sonvekDeleteBridge("none"));
        m.put("sonvekAddGroupTimelineEvent", h -> h.sonvekAddGroupTimelineEvent("none", "{}", b, 3));
        m.put("sonvekUpdateGroupTimelineEvent", h -> h.sonvekUpdateGroupTimelineEvent("none", "{}", null, 10));
        m.put("sonvekDeleteGroupTimelineEvent", h -> h.sonvekDeleteGroupTimelineEvent("none", "{}"));
        m.put("sonvekBeginFileRecording", h -> h.sonvekBeginFileRecording("{\"id\":\"r\",\"fileName\":\"\"}"));
        m.put("sonvekEndFileRecording", h -> h.sonvekEndFileRecording("r"));
        m.put("sonvekBeginGroupPcmPowerTracking", h -> h.sonvekBeginGroupPcmPowerTracking("none"));
        m.put("sonvekEndGroupPcmPowerTracking", h -> h.sonvekEndGroupPcmPowerTracking("none"));
        return m;
    }

    // Every queued native answers by the run state: -2 before initialize, -5 until started (the
    // mission id excepted), 0 once started, -5 again after the stop.
    @Test
    void everyQueuedNativeAnswersByRunState() throws Exception {
        Map<String, ToIntFunction<RecordingHost>> natives = everyQueuedNative();
        assertEquals(37, natives.size());
        for (Map.Entry<String, ToIntFunction<RecordingHost>> n : natives.entrySet()) {
            assertEquals(NOT_INITIALIZED, n.getValue().applyAsInt(host), n.getKey() + " before initialize");
        }
        String p = policy("");
        assertEquals(OK, host.sonvekInitialize(p, IDENTITY, dir.toString()));
        for (Map.Entry<String, ToIntFunction<RecordingHost>> n : natives.entrySet()) {
            int expected = n.getKey().equals("sonvekSetMissionId") ? OK : NOT_STARTED;
            assertEquals(expected, n.getValue().applyAsInt(host), n.getKey() + " initialized, not started");
        }
        assertEquals(OK, host.sonvekStart());
        host.expect("onEngineStarted", null, WAIT_MS);
        for (Map.Entry<String, ToIntFunction<RecordingHost>> n : natives.entrySet()) {
            assertEquals(OK, n.getValue().applyAsInt(host), n.getKey() + " started");
        }
        assertEquals(OK, host.sonvekStop());
        host.expect("onEngineStopped", null, WAIT_MS);
        for (Map.Entry<String, ToIntFunction<RecordingHost>> n : natives.entrySet()) {
            int expected = n.getKey().equals("sonvekSetMissionId") ? OK : NOT_STARTED;
            assertEquals(expected, n.getValue().applyAsInt(host), n.getKey() + " after stop");
        }
    }

    // Arguments the natives refuse touch nothing; a null string travels as the empty text.
    @Test
    void refusedArgumentsQueueNothing() throws Exception {
        start(policy(""));
        byte[] ten = new byte[10];
        Object[][] sends = {
            {"size 0", 0, ten}, {"size -1", -1, ten}, {"null array", 3, null}, {"size beyond the array", 11, ten},
        };
        for (Object[] c : sends) {
            byte[] a = (byte[]) c[2];
            int size = (Integer) c[1];
            assertEquals(INVALID, host.sonvekSendGroupBlob("g", a, size, "{}"), "blob, " + c[0]);
            assertEquals(INVALID, host.sonvekSendGroupRtp("g", a, size, "{}"), "rtp, " + c[0]);
            assertEquals(INVALID, host.sonvekSendGroupRaw("g", a, size, "{}"), "raw, " + c[0]);
        }
        assertEquals(INVALID, host.sonvekAddGroupTimelineEvent("g", "{}", ten, 11), "timeline bytes beyond the array");

        // Unparsable transmit parameters are refused before anything is queued: the failure that the
        // parsable request behind it brings is the only one.
        for (String bad : new String[] {"", null, "{not json"}) {
            assertEquals(FAILURE, host.sonvekBeginGroupTxAdvanced("unknown-tx", bad), "advanced tx '" + bad + "'");
        }
        assertEquals(OK, host.sonvekBeginGroupTxAdvanced("unknown-tx", "{}"));
        host.expect("onGroupTxFailed", "unknown-tx", WAIT_MS);

        assertEquals(OK, host.sonvekJoinGroup(null));
        assertNotNull(host.await("onGroupJoinFailed", "", WAIT_MS), "a null id is the empty id");
        assertEquals(1, host.all("onGroupTxFailed", "unknown-tx").size());
    }

    // Each request reaches the engine and comes back as its event.
    @Test
    void requestsReachTheEngineAndComeBackAsEvents() throws Exception {
        start(policy("{\"android\":{\"engineMode\":1}," + DEVICES + "}"));
        assertEquals(OK, host.sonvekCreateGroup(group("raw", 3, 42631)));
        assertEquals(OK, host.sonvekCreateGroup(group("voice", 1, 42632)));
        host.expect("onGroupCreated", "raw", WAIT_MS);
        host.expect("onGroupCreated", "voice", WAIT_MS);
        assertEquals(OK, host.sonvekJoinGroup("raw"));
        assertEquals(OK, host.sonvekJoinGroup("voice"));
        host.expect("onGroupJoined", "raw", WAIT_MS);
        host.expect("onGroupJoined", "voice", WAIT_MS);
        host.expect("onGroupConnected", "raw", WAIT_MS);
        host.expect("onGroupConnected", "voice", WAIT_MS);

        byte[] payload = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        assertEquals(OK, host.sonvekSendGroupRaw("raw", payload, 4, "{}"));
        host.expect("onGroupRawSent", "raw", WAIT_MS);
        // A blob on an audio group travels as RTP: information without its payload type is refused,
        // and the failure says why.
        assertEquals(OK, host.sonvekSendGroupBlob("voice", payload, 4, "{}"));
        RecordingHost.Event refused = host.expect("onGroupBlobSendFailed", "voice", WAIT_MS);
        assertTrue(refused.json.startsWith("{\"reason\":\"invalid payload type"), "the failure's detail: " + refused.json);
        assertArrayEquals(new byte[] {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, payload, "the host's array is left as it was");

        String[][] asked = {
            {"health", "onGroupHealthReport"}, {"stats", "onGroupStatsReport"}, {"timeline", "onGroupTimelineReport"},
        };
        assertEquals(OK, host.sonvekQueryGroupHealth("voice"));
        assertEquals(OK, host.sonvekQueryGroupStats("voice"));
        assertEquals(OK, host.sonvekQueryGroupTimeline("voice", "{}"));
        for (String[] a : asked) {
            String name = a[1];
            assertNotNull(host.await(e -> e.id.equals("voice") && e.name.startsWith(name), WAIT_MS), a[0]);
        }
        assertEquals(OK, host.sonvekQueryGroupHealth("nobody"));
        host.expect("onGroupHealthReportFailed", "nobody", WAIT_MS);

        assertEquals(OK, host.sonvekMuteGroupRx("voice"));
        host.expect("onGroupRxMuted", "voice", WAIT_MS);
        assertEquals(OK, host.sonvekSetGroupRxVolume("voice", 30, 70));
        assertEquals("30,70", host.await("onGroupRxVolumeChanged", "voice", WAIT_MS).json);

        assertEquals(OK, host.sonvekCreateBridge("{\"id\":\"b1\",\"name\":\"b1\",\"groups\":[\"raw\",\"voice\"]}"));
        host.expect("onBridgeCreated", "b1", WAIT_MS);
        assertEquals(OK, host.sonvekDeleteBridge("b1"));
        host.expect("onBridgeDeleted", "b1", WAIT_MS);

        assertEquals(OK, host.sonvekBeginGroupPcmPowerTracking("voice"));
        host.expect("onEngineGroupByGroupPcmPowerLevels", null, WAIT_MS);
        assertEquals(OK, host.sonvekEndGroupPcmPowerTracking("voice"));

        // A recording of the host-fed microphone: no event reaches Java, the file stays on disk.
        Path wav = dir.resolve("rec.wav");
        assertEquals(OK, host.sonvekBeginFileRecording("{\"id\":\"r1\",\"fileName\":\"" + wav + "\",\"maxMs\":5000}"));
        short[] frame = new short[160];
        for (int i = 0; i < frame.length; i++) {
            frame[i] = (short) (8000 * Math.sin(2 * Math.PI * i / 8.0));
        }
        long until = System.currentTimeMillis() + 1000;
        while (System.currentTimeMillis() < until) {
            host.sonvekInternalWriteAndroidAudio(frame, 0, frame.length);
            Thread.sleep(20);
        }
        assertEquals(OK, host.sonvekEndFileRecording("r1"));
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (!(Files.exists(wav) && Files.size(wav) > 44) && System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
        }
        assertTrue(Files.exists(wav) && Files.size(wav) > 44, "the recording is on disk with samples");
        byte[] head = java.util.Arrays.copyOf(Files.readAllBytes(wav), 4);
        assertArrayEquals("RIFF".getBytes(java.nio.charset.StandardCharsets.US_ASCII), head);

        assertEquals(OK, host.sonvekDeleteGroup("raw"));
        host.expect("onGroupDeleted", "raw", WAIT_MS);
    }

    // Samples move only while the engine is started, only inside the array, and never from before
    // the offset the host gives.
    @Test
    void hostAudioMovesOnlyWhileStartedAndInsideTheArray() throws Exception {
        short[] a = new short[320];
        java.util.Arrays.fill(a, (short) 7);
        assertEquals(0, host.sonvekInternalReadAndroidAudio(a, 0, 160), "before initialize");
        host.sonvekInternalWriteAndroidAudio(a, 0, 160);
        String p = policy("{\"android\":{\"engineMode\":1}}");
        assertEquals(OK, host.sonvekInitialize(p, IDENTITY, dir.toString()));
        assertEquals(0, host.sonvekInternalReadAndroidAudio(a, 0, 160), "before start");
        assertEquals(OK, host.sonvekStart());
        host.expect("onEngineStarted", null, WAIT_MS);
        assertEquals(1, host.audioCreates.get(), "engine mode 1 asks the host for its audio object");

        int[][] outside = {{-1, 10}, {0, 321}, {300, 21}, {320, 1}, {0, 0}, {0, -5}, {Integer.MAX_VALUE, 2}};
        for (int[] c : outside) {
            assertEquals(0, host.sonvekInternalReadAndroidAudio(a, c[0], c[1]), "read at " + c[0] + " for " + c[1]);
            host.sonvekInternalWriteAndroidAudio(a, c[0], c[1]);
        }
        assertEquals(0, host.sonvekInternalReadAndroidAudio(null, 0, 160));
        host.sonvekInternalWriteAndroidAudio(null, 0, 160);
        for (short s : a) {
            assertEquals(7, s, "nothing was written into the array");
        }

        assertEquals(OK, host.sonvekStop());
        host.expect("onEngineStopped", null, WAIT_MS);
        assertEquals(1, host.audioDestroys.get());
        assertEquals(0, host.sonvekInternalReadAndroidAudio(a, 0, 160), "after stop");
        host.sonvekInternalWriteAndroidAudio(a, 0, 160);
    }

    // A stop returns only once no read or write is left inside the engine; readers and writers that
    // keep going meanwhile get 0 afterwards.
    @Test
    void stopWaitsForHostAudioCallsInsideTheEngine() throws Exception {
        start(policy("{\"android\":{\"engineMode\":1}}"));
        AtomicBoolean run = new AtomicBoolean(true);
        AtomicInteger afterStop = new AtomicInteger();
        AtomicBoolean stopped = new AtomicBoolean(false);
        Thread reader = new Thread(() -> {
            short[] buf = new short[160];
            while (run.get()) {
                boolean wasStopped = stopped.get();
                int n = host.sonvekInternalReadAndroidAudio(buf, 0, 160);
                if (wasStopped && n != 0) {
                    afterStop.incrementAndGet();
                }
            }
        });
        Thread writer = new Thread(() -> {
            short[] buf = new short[160];
            while (run.get()) {
                host.sonvekInternalWriteAndroidAudio(buf, 0, 160);
            }
        });
        reader.start();
        writer.start();
        Thread.sleep(300);
        assertEquals(OK, host.sonvekStop());
        stopped.set(true);
        Thread.sleep(100);
        run.set(false);
        reader.join(WAIT_MS);
        writer.join(WAIT_MS);
        assertEquals(0, afterStop.get(), "a read that began after the stop moved samples");
        host.expect("onEngineStopped", null, WAIT_MS);
    }

    // Engine mode 0 runs its own streams and only asks the host to prepare, name the session and
    // clean up, once each.
    @Test
    void engineModeZeroAsksTheHostOnceEach() throws Exception {
        start(policy("{\"android\":{\"engineMode\":0}," + DEVICES + "}"));
        assertEquals(1, host.setups.get());
        assertEquals(OK, host.sonvekCreateGroup(group("voice0", 1, 42633)));
        assertEquals(OK, host.sonvekJoinGroup("voice0"));
        host.expect("onGroupConnected", "voice0", WAIT_MS);
        assertEquals(OK, host.sonvekBeginGroupTx("voice0", 0, 0));
        host.expect("onGroupTxStarted", "voice0", WAIT_MS);
        short[] a = new short[160];
        assertEquals(0, host.sonvekInternalReadAndroidAudio(a, 0, 160), "engine mode 0 reads nothing from the host path");
        assertEquals(OK, host.sonvekStop());
        host.expect("onEngineStopped", null, WAIT_MS);
        assertEquals(1, host.setups.get());
        assertTrue(host.sessionIdAsks.get() >= 1, "the engine's own streams ask the host for the session id");
        assertEquals(1, host.cleanups.get());
        assertEquals(0, host.audioCreates.get());
    }

    // A discovery-core service the host reports is fetched over HTTPS with the engine's client
    // certificate, and each talkgroup of its document becomes a discovered asset and a group.
    @Test
    void aReportedDiscoveryCoreServiceBecomesGroups() throws Exception {
        String[][] served = {{"{TG-ALPHA}", "239.42.63.41"}, {"{TG-BRAVO}", "239.42.63.42"}};
        String talkgroups = "";
        for (String[] tg : served) {
            talkgroups += (talkgroups.isEmpty() ? "" : ",") + "{\"type\":1,\"id\":\"" + tg[0] + "\",\"name\":\"" + tg[0] + "\","
                        + "\"rx\":{\"address\":\"" + tg[1] + "\",\"port\":42670},\"tx\":{\"address\":\"" + tg[1] + "\",\"port\":42670},"
                        + "\"txAudio\":{\"encoder\":1,\"framingMs\":20}}";
        }
        Path document = Files.createTempFile("sv_api_java_core", ".json");
        Files.write(document, ("{\"thingInfo\":{\"id\":\"core-7\",\"name\":\"Core 7\"},\"talkGroups\":[" + talkgroups + "]}")
                                  .getBytes(java.nio.charset.StandardCharsets.UTF_8));
        try (GatewayServer gateway = new GatewayServer(document)) {
            String discovery = "{\"corvane\":{\"enabled\":true,\"interfaceName\":\"lo\","
                             + "\"security\":{\"certificate\":" + jsonText(gateway.text("client.pem"))
                             + ",\"key\":" + jsonText(gateway.text("client.key")) + "},"
                             + "\"tls\":{\"caCertificates\":[" + jsonText(gateway.text("ca.pem")) + "]}}}";
            start(policy("{\"android\":{\"engineMode\":1}," + DEVICES + "}", discovery));
            String uri = "https://127.0.0.1:" + gateway.port + "/cfg";
            String service = "{\"id\":\"core-7\",\"type\":\"_qmxcorvanecore._tcp\",\"name\":\"Core 7\","
                           + "\"address\":{\"address\":\"\",\"port\":0},\"uri\":\"" + uri + "\",\"configurationVersion\":1}";
            assertEquals(OK, host.sonvekPlatformServiceDiscovered("core-7", service));
            for (String[] tg : served) {
                RecordingHost.Event asset = host.await("onGroupAssetDiscovered", tg[0], WAIT_MS);
                assertNotNull(asset, "no asset " + tg[0] + "; server: " + gateway.log() + "events:\n" + host.describe());
                assertTrue(asset.json.contains(tg[1]), "the asset's group carries its address: " + asset.json);
                host.expect("onGroupCreated", tg[0], WAIT_MS);
            }
            assertTrue(gateway.log().contains("request 127.0.0.1:" + gateway.port + " /cfg subject=commonName=sonvek-engine"),
                       "fetched with the engine's client certificate: " + gateway.log());
        } finally {
            Files.delete(document);
        }
    }

    // A read count travels back as a signed 16-bit number: a host asking for more than 32767 samples
    // gets 32767 of them, never a count that wrapped (negative, or 160 for 65536 + 160), and nothing
    // past them or before its offset is written. The speaker hands over what its queue holds (half a
    // second at most) or, when the queue is empty, silence for the whole request: reads follow one
    // another until one finds it empty.
    @Test
    void aReadOfMoreThanTheLargestCountIsClamped() throws Exception {
        start(policy("{\"android\":{\"engineMode\":1}," + DEVICES + "}"));
        assertEquals(OK, host.sonvekCreateGroup(group("heard", 1, 42672).replace("239.42.63.1", "239.42.63.43")));
        assertEquals(OK, host.sonvekJoinGroup("heard"));
        host.expect("onGroupConnected", "heard", WAIT_MS);
        try (RtpTalker talker = new RtpTalker("239.42.63.43", 42672)) {
            host.expect("onGroupRxStarted", "heard", WAIT_MS);
            final int max = 32767, queueCap = 4000, sentinel = 7;
            int[][] reads = {{0, max, max}, {0, max + 1, max + 9}, {0, 40000, 40000}, {0, 65536 + 160, 65536 + 160},
                             {100, 40000, 40100}};
            // Paced as a host paces it until the talker's samples come through.
            boolean heard = false;
            short[] frame = new short[160];
            for (long end = System.currentTimeMillis() + WAIT_MS; !heard && System.currentTimeMillis() < end; Thread.sleep(20)) {
                int n = host.sonvekInternalReadAndroidAudio(frame, 0, frame.length);
                for (int i = 0; i < n; i++) {
                    heard |= frame[i] != 0;
                }
            }
            assertTrue(heard, "the speaker carried the talker's samples");
            for (int[] r : reads) {
                short[] a = new short[r[2]];
                int n = 0;
                for (int attempt = 0; attempt < 50 && n != max; attempt++) {
                    String what = "read of " + r[1] + " at " + r[0] + ", attempt " + attempt;
                    java.util.Arrays.fill(a, (short) sentinel);
                    n = host.sonvekInternalReadAndroidAudio(a, r[0], r[1]);
                    assertTrue((n > 0 && n <= queueCap) || n == max, what + " answered " + n + "; events:\n" + host.describe());
                    for (int i = 0; i < a.length; i++) {
                        if (i < r[0] || i >= r[0] + n) {
                            assertEquals(sentinel, a[i], what + " wrote at " + i);
                        }
                    }
                }
                assertEquals(max, n, "a read of " + r[1] + " at " + r[0] + " that found the queue empty");
            }
        }
    }

    // A timeline event the host adds (a document and bytes) is committed by the group's timeline
    // (signed with the engine's certificate) and comes back to the host as an ended event.
    @Test
    void anAddedTimelineEventComesBackEnded() throws Exception {
        String p = policy("{\"android\":{\"engineMode\":1}," + DEVICES + "}");
        // The timeline signs its events with the engine's certificate: a real one, made here.
        Process openssl = new ProcessBuilder("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                             "-nodes", "-days", "1", "-subj", "/CN=java-host",
                                             "-keyout", dir.resolve("host.key").toString(), "-out", dir.resolve("host.pem").toString())
                              .redirectErrorStream(true).redirectOutput(dir.resolve("openssl.out").toFile()).start();
        assertTrue(openssl.waitFor(WAIT_MS, java.util.concurrent.TimeUnit.MILLISECONDS) && openssl.exitValue() == 0, "openssl made the certificate");
        String certificate = new String(Files.readAllBytes(dir.resolve("host.pem")), java.nio.charset.StandardCharsets.US_ASCII);
        String key = new String(Files.readAllBytes(dir.resolve("host.key")), java.nio.charset.StandardCharsets.US_ASCII);
        start(p.replace("\"timelines\":{\"enabled\":false}",
                        "\"timelines\":{\"enabled\":true,\"storageRoot\":\"" + dir.resolve("timelines") + "\"}")
               .replace("\"test-certificate\"", jsonText(certificate)).replace("\"test-key\"", jsonText(key)));
        assertEquals(OK, host.sonvekCreateGroup(group("kept", 1, 42673).replace("239.42.63.1", "239.42.63.44")
                                                    .replace("\"timeline\":{\"enabled\":false}", "\"timeline\":{\"enabled\":true}")));
        assertEquals(OK, host.sonvekJoinGroup("kept"));
        host.expect("onGroupConnected", "kept", WAIT_MS);
        assertEquals(OK, host.sonvekAddGroupTimelineEvent("kept", "{\"note\":\"from-java\"}", new byte[] {4, 5, 6, 7}, 3));
        RecordingHost.Event ended = host.expect("onGroupTimelineEventEnded", "kept", WAIT_MS);
        assertTrue(ended.json != null && ended.json.contains("from-java"), "the event carries the host's document: " + ended.json);
    }
}
