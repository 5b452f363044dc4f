package com.quilmar.sonvek.engine.test.queued;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Calls a host makes from its own callbacks and from threads of its own while the engine comes and
 * goes: none hangs, none uses what a shutdown released, and the life calls run one at a time.
 */
class ReentrantCallsTest {
    // The rows of the C API tests' table of the ways a host ends the engine: run there, one VM each.
    static final String LIFE_PATTERN = "lifePattern";
    static final int OK = 0, NOT_INITIALIZED = -2, ALREADY_INITIALIZED = -3, FAILURE = -4;
    static final long WAIT_MS = 20000;
    // A few hundred engine lives on a quiet machine; a loaded one stops at the time budget, past the
    // floor of lives that still meets each race most runs (the UAFs it hunts came within 1 to 83).
    static final int CYCLES = 300, MIN_CYCLES = 100;
    static final long CYCLE_BUDGET_MS = 60000;
    static final String IDENTITY = "{\"nodeId\":\"{c5c8e2f0-1b2c-4d5e-8f90-123456789abc}\",\"userId\":\"reentrant\"}";

    final List<RecordingHost> hosts = new ArrayList<>();
    Path dir;

    @BeforeAll
    static void loadLibrary() {
        System.load(System.getProperty("sonvek.library"));
    }

    @AfterEach
    void shutdown() {
        for (RecordingHost h : hosts) {
            h.whenDelivered = null;
        }
        if (!hosts.isEmpty()) {
            hosts.get(0).sonvekShutdown();
        }
    }

    RecordingHost host() {
        RecordingHost h = new RecordingHost();
        hosts.add(h);
        return h;
    }

    RecordingHost host(RecordingHost h) {
        hosts.add(h);
        return h;
    }

    String policy(String audio) throws Exception {
        if (dir == null) {
            dir = Files.createTempDirectory("sv_api_java_reentrant");
        }
        return QueuedNativesTest.policyIn(dir, audio, "");
    }

    void start(RecordingHost h, String policy) throws Exception {
        assertEquals(OK, h.sonvekInitialize(policy, IDENTITY, dir.toString()));
        assertEquals(OK, h.sonvekStart());
        h.expect("onEngineStarted", null, WAIT_MS);
    }

    // Each life call made from an event method answers -4 at once and changes nothing: the engine
    // keeps running, and the host's own thread stops and shuts it down afterwards.
    @Test
    void lifeCallsFromEventMethodsAnswerAtOnce() throws Exception {
        RecordingHost h = host();
        String p = policy("");
        start(h, p);
        List<String> answers = Collections.synchronizedList(new ArrayList<>());
        CountDownLatch joinFailed = new CountDownLatch(1), stopped = new CountDownLatch(1);
        h.whenDelivered = e -> {
            if (e.name.equals("onGroupJoinFailed") && e.id.equals("reenter")) {
                answers.add("initialize " + h.sonvekInitialize(p, IDENTITY, dir.toString()));
                answers.add("start " + h.sonvekStart());
                answers.add("stop " + h.sonvekStop());
                answers.add("shutdown " + h.sonvekShutdown());
                joinFailed.countDown();
            } else if (e.name.equals("onEngineStopped")) {
                answers.add("shutdown when stopped " + h.sonvekShutdown());
                stopped.countDown();
            }
        };
        assertEquals(OK, h.sonvekJoinGroup("reenter"));
        assertTrue(joinFailed.await(WAIT_MS, TimeUnit.MILLISECONDS), "the event method returned: " + answers);
        assertEquals(Arrays.asList("initialize " + FAILURE, "start " + FAILURE, "stop " + FAILURE, "shutdown " + FAILURE),
                     answers);

        // Still started: a request of the host's thread is served.
        assertEquals(OK, h.sonvekJoinGroup("after"));
        h.expect("onGroupJoinFailed", "after", WAIT_MS);
        assertEquals(OK, h.sonvekStop());
        assertTrue(stopped.await(WAIT_MS, TimeUnit.MILLISECONDS), "the stopped event's method returned");
        assertEquals("shutdown when stopped " + FAILURE, answers.get(4));
        assertEquals(OK, h.sonvekShutdown());
    }

    // A host written before event methods were asked not to wait: the stopped event's method hands a
    // stop to a thread of the host and waits for its answer. Met by a shutdown of the host's main
    // thread that waits for that method, the stop answers -2 at once (the engine is going away), so
    // the event method returns and the shutdown ends within a second, without waiting out the hand-off.
    @Test
    @Tag(LIFE_PATTERN)
    void stopHandedOffDuringAShutdownAnswersAtOnce() throws Exception {
        final long handOffWaitMs = 8000;
        RecordingHost h = host();
        start(h, policy(""));
        AtomicReference<Integer> answer = new AtomicReference<>();
        AtomicBoolean answeredInTime = new AtomicBoolean();
        h.whenDelivered = e -> {
            if (e.name.equals("onEngineStopped")) {
                CountDownLatch answered = new CountDownLatch(1);
                new Thread(() -> {
                    answer.set(h.sonvekStop());
                    answered.countDown();
                }, "host-stop").start();
                try {
                    answeredInTime.set(answered.await(handOffWaitMs, TimeUnit.MILLISECONDS));
                } catch (InterruptedException x) {
                    Thread.currentThread().interrupt();
                }
            }
        };
        long begin = System.nanoTime();
        assertEquals(OK, h.sonvekShutdown());
        long tookMs = (System.nanoTime() - begin) / 1000000;
        System.out.println("shutdown with a waited hand-off took " + tookMs + " ms");
        assertTrue(answeredInTime.get(), "the stop handed off answered within the event method's wait; the shutdown took "
                                         + tookMs + " ms");
        assertEquals(Integer.valueOf(NOT_INITIALIZED), answer.get());
        assertTrue(tookMs < handOffWaitMs, "the shutdown did not wait out the hand-off: " + tookMs + " ms");
        assertTrue(tookMs < 1000, "the shutdown ended within a second: " + tookMs + " ms");
    }

    // Two host threads end the engine 1 ms apart (a signal thread and a main loop): the one that meets
    // the other's shutdown waits for it, so both return once the engine is gone, after onEngineStopped
    // has reached the host, and no event method runs afterwards.
    @Test
    @Tag(LIFE_PATTERN)
    void concurrentShutdownsBothReturnOnceTheEngineIsGone() throws Exception {
        RecordingHost h = host();
        String p = policy("");
        AtomicInteger delivered = new AtomicInteger(), stopped = new AtomicInteger();
        h.whenDelivered = e -> {
            delivered.incrementAndGet();
            if (e.name.equals("onEngineStopped")) {
                stopped.incrementAndGet();
            }
        };
        for (int round = 0; round < 3; round++) {
            stopped.set(0);
            start(h, p);
            int[][] ended = new int[2][];
            Thread[] threads = new Thread[2];
            for (int i = 0; i < 2; i++) {
                final int which = i;
                threads[i] = new Thread(() -> {
                    int rc = h.sonvekShutdown();
                    ended[which] = new int[] {rc, stopped.get(), delivered.get()};
                }, "host-shutdown-" + i);
                threads[i].start();
                Thread.sleep(1);
            }
            for (Thread t : threads) {
                t.join(WAIT_MS);
            }
            // Anything still on its way would come within this.
            Thread.sleep(100);
            assertEquals(Arrays.asList(NOT_INITIALIZED, OK),
                         Arrays.asList(Math.min(ended[0][0], ended[1][0]), Math.max(ended[0][0], ended[1][0])),
                         "round " + round);
            for (int[] e : ended) {
                assertEquals(1, e[1], "round " + round + ": the shutdown answering " + e[0]
                                      + " returned before onEngineStopped");
                assertEquals(delivered.get(), e[2], "round " + round + ": the shutdown answering " + e[0]
                                                    + " returned before the last event");
            }
        }
    }

    // A host thread woken by onEngineStopped during a shutdown initializes the engine again: the call
    // waits for the shutdown and then makes a new engine, which starts.
    @Test
    @Tag(LIFE_PATTERN)
    void initializeFromAThreadWokenByTheStoppedEventInitializes() throws Exception {
        RecordingHost h = host();
        String p = policy("");
        start(h, p);
        CountDownLatch woken = new CountDownLatch(1);
        h.whenDelivered = e -> {
            if (e.name.equals("onEngineStopped")) {
                woken.countDown();
            }
        };
        AtomicInteger initialized = new AtomicInteger(1);
        Thread again = new Thread(() -> {
            try {
                if (woken.await(WAIT_MS, TimeUnit.MILLISECONDS)) {
                    initialized.set(h.sonvekInitialize(p, IDENTITY, dir.toString()));
                }
            } catch (InterruptedException x) {
                Thread.currentThread().interrupt();
            }
        }, "host-initialize");
        again.start();
        assertEquals(OK, h.sonvekShutdown());
        again.join(WAIT_MS);
        assertEquals(OK, initialized.get());
        h.whenDelivered = null;
        h.clear();
        assertEquals(OK, h.sonvekStart());
        h.expect("onEngineStarted", null, WAIT_MS);
    }

    /** A host whose audio object reads the speaker inside the playout start, as the engine calls it. */
    static final class ReadingHost extends RecordingHost {
        final AtomicReference<Integer> readInStart = new AtomicReference<>();

        @Override protected CountingAudio newAudio() {
            return new CountingAudio() {
                @Override public int onStartAudioPlayout(String m) {
                    super.onStartAudioPlayout(m);
                    readInStart.compareAndSet(null, sonvekInternalReadAndroidAudio(new short[160], 0, 160));
                    return 0;
                }
            };
        }
    }

    // The speaker read inside the playout start (on the engine's queue) answers 0 at once with a
    // warning, and the engine goes on: its stop finishes.
    @Test
    void speakerReadInsideAnAudioUpcallAnswersZero() throws Exception {
        ReadingHost h = (ReadingHost) host(new ReadingHost());
        start(h, policy("{\"android\":{\"engineMode\":1}," + QueuedNativesTest.DEVICES + "}"));
        assertEquals(OK, h.sonvekCreateGroup(QueuedNativesTest.group("read-in-upcall", 1, 42674)
                                                 .replace("239.42.63.1", "239.42.63.45")));
        assertEquals(OK, h.sonvekJoinGroup("read-in-upcall"));
        h.expect("onGroupConnected", "read-in-upcall", WAIT_MS);
        try (RtpTalker talker = new RtpTalker("239.42.63.45", 42674)) {
            long end = System.currentTimeMillis() + WAIT_MS;
            while (h.readInStart.get() == null && System.currentTimeMillis() < end) {
                Thread.sleep(10);
            }
            assertEquals(Integer.valueOf(0), h.readInStart.get(), "the read inside the playout start; events:\n" + h.describe());
        }
        assertEquals(OK, h.sonvekStop());
        h.expect("onEngineStopped", null, WAIT_MS);
    }

    /**
     * A host whose network device makes the life calls inside its first receive, on the engine's
     * reader "appTransRdr" (the VM gives the attached thread a name of its own; the refusal's log line
     * names the reader).
     */
    static final class DeviceReenteringHost extends RecordingHost {
        final List<String> answers = Collections.synchronizedList(new ArrayList<>());
        final CountDownLatch answered = new CountDownLatch(1);
        final AtomicBoolean reentered = new AtomicBoolean();

        @Override public int onPlatformAppNetworkDeviceStart(int deviceId, String metadata) { return 0; }

        @Override
        public SonvekDatagram onPlatformAppNetworkDeviceRecvSonvekDatagram(int deviceId, int timeoutMs, String metadata) {
            if (!reentered.getAndSet(true)) {
                answers.add("stop " + sonvekStop());
                answers.add("shutdown " + sonvekShutdown());
                answered.countDown();
            } else {
                try {
                    Thread.sleep(5);   // nothing arrives
                } catch (InterruptedException x) {
                    Thread.currentThread().interrupt();
                }
            }
            return null;
        }
    }

    // The host's network device is read on a thread of the engine's own that the engine's stop waits
    // for: a stop or shutdown made inside its receive answers -4 at once (not a shutdown that hangs
    // on its own reader), the engine runs on, and the host's own thread stops and shuts it down.
    @Test
    void lifeCallsInsideANetworkDeviceReceiveAnswerAtOnce() throws Exception {
        DeviceReenteringHost h = (DeviceReenteringHost) host(new DeviceReenteringHost());
        start(h, policy(""));
        assertTrue(h.sonvekNetworkDeviceRegister("{\"name\":\"reentry-radio\"}") > 0);
        String id = "{7a2c4e6f-1b3d-4f5a-9c8e-2d4f6a8c0e1b}";
        assertEquals(OK, h.sonvekCreateGroup("{\"id\":\"" + id + "\",\"type\":1,\"name\":\"radio group\","
            + "\"appTransport\":{\"enabled\":true,\"id\":\"reentry-radio\"},\"txAudio\":{\"encoder\":1},"
            + "\"audio\":{\"enabled\":false},\"rx\":{\"address\":\"239.42.63.46\",\"port\":42676},"
            + "\"tx\":{\"address\":\"239.42.63.46\",\"port\":42676}}"));
        assertEquals(OK, h.sonvekJoinGroup(id));
        assertTrue(h.answered.await(WAIT_MS, TimeUnit.MILLISECONDS), "the life calls inside the receive answered: "
                                                                     + h.answers);
        assertEquals(Arrays.asList("stop " + FAILURE, "shutdown " + FAILURE), h.answers);

        assertEquals(OK, h.sonvekStop());
        h.expect("onEngineStopped", null, WAIT_MS);
        assertEquals(OK, h.sonvekShutdown());
        assertEquals(NOT_INITIALIZED, h.sonvekShutdown());
    }

    // Initialize made on two threads at once: one engine, the other call answers -3; every round is
    // shut down whole.
    @Test
    void concurrentInitializesMakeOneEngine() throws Exception {
        RecordingHost a = host(), b = host();
        String p = policy("");
        for (int round = 0; round < 8; round++) {
            CyclicBarrier together = new CyclicBarrier(2);
            AtomicInteger fromB = new AtomicInteger(1);
            Thread other = new Thread(() -> {
                try {
                    together.await();
                    fromB.set(b.sonvekInitialize(p, IDENTITY, dir.toString()));
                } catch (Exception e) {
                    fromB.set(1);
                }
            });
            other.start();
            together.await();
            int fromA = a.sonvekInitialize(p, IDENTITY, dir.toString());
            other.join(WAIT_MS);
            List<Integer> got = Arrays.asList(Math.min(fromA, fromB.get()), Math.max(fromA, fromB.get()));
            assertEquals(Arrays.asList(ALREADY_INITIALIZED, OK), got, "round " + round);
            assertEquals(OK, a.sonvekShutdown(), "round " + round);
        }
    }

    // Host threads keep asking for the network interfaces (answered by the host through an up-call),
    // for the audio devices, registering a device and queueing a request, while another initializes
    // and shuts the engine down again: every answer is one of the documented ones, and nothing the
    // shutdown released is used (-Xcheck:jni and the sanitizer would stop the VM).
    @Test
    void deviceCallsWhileTheEngineComesAndGoes() throws Exception {
        RecordingHost h = host();
        String p = policy("");
        AtomicBoolean run = new AtomicBoolean(true);
        AtomicInteger listed = new AtomicInteger(), registered = new AtomicInteger();
        AtomicInteger nicRounds = new AtomicInteger(), deviceRounds = new AtomicInteger();
        AtomicReference<String> odd = new AtomicReference<>();
        Thread nics = new Thread(() -> {
            while (run.get()) {
                if (h.sonvekGetNetworkInterfaceDevices().contains("\"lo\"")) {
                    listed.incrementAndGet();
                }
                nicRounds.incrementAndGet();
                Thread.yield();
            }
        }, "host-nics");
        Thread devices = new Thread(() -> {
            String device = "{\"name\":\"app0\",\"manufacturer\":\"test\"}";
            while (run.get()) {
                h.sonvekGetAudioDevices();
                int id = h.sonvekNetworkDeviceRegister(device);
                if (id > 0) {
                    registered.incrementAndGet();
                    int rc = h.sonvekNetworkDeviceUnregister(id);
                    if (rc != OK && rc != -2) {
                        odd.compareAndSet(null, "unregister answered " + rc);
                    }
                } else if (id != -2) {
                    odd.compareAndSet(null, "register answered " + id);
                }
                deviceRounds.incrementAndGet();
                Thread.yield();
            }
        }, "host-devices");
        // Its own thread, so the device calls above keep their pace: each race has to be met often.
        Thread queued = new Thread(() -> {
            while (run.get()) {
                int rc = h.sonvekSetMissionId("{00000000-0000-0000-0000-00000000000f}");
                if (rc != OK && rc != -2) {
                    odd.compareAndSet(null, "mission id answered " + rc);
                }
                Thread.yield();
            }
        }, "host-queued");
        // Each host thread gives way after every round and calls again as soon as a core is free: spun
        // without a pause, the three left the thread that makes and ends the engines so little of a
        // two-core machine that a life took ten times as long, and the time budget ended the race at
        // two thirds of its lives. Each call that finds no engine writes a warning: hundreds of
        // thousands of lines, which the VM, its runner and ctest each carry, so only errors are
        // written meanwhile.
        assertEquals(OK, h.sonvekSetLogLevel(1));
        nics.start();
        devices.start();
        queued.start();
        try {
            // A shutdown meets a call in flight only now and then: a few hundred engines make it
            // likely that each of the calls above meets one.
            long budgetEnd = System.currentTimeMillis() + CYCLE_BUDGET_MS;
            for (int cycle = 0; cycle < CYCLES
                                && (cycle < MIN_CYCLES || System.currentTimeMillis() < budgetEnd); cycle++) {
                assertEquals(OK, h.sonvekInitialize(p, IDENTITY, dir.toString()), "cycle " + cycle);
                // Each engine meets at least one whole round of both threads, whatever the load.
                int nicsFrom = nicRounds.get() + 2, devicesFrom = deviceRounds.get() + 2;
                long end = System.currentTimeMillis() + WAIT_MS;
                while ((nicRounds.get() < nicsFrom || deviceRounds.get() < devicesFrom)
                       && System.currentTimeMillis() < end) {
                    Thread.sleep(1);
                }
                assertEquals(OK, h.sonvekShutdown(), "cycle " + cycle);
            }
        } finally {
            run.set(false);
            nics.join(WAIT_MS);
            devices.join(WAIT_MS);
            queued.join(WAIT_MS);
            h.sonvekSetLogLevel(3);
        }
        assertEquals(null, odd.get());
        assertTrue(listed.get() > 0, "the host's interfaces came back");
        assertTrue(registered.get() > 0, "a device registered while the engine was there");
    }
}
