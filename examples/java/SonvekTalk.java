/*
 * SonvekTalk: one engine, one group, a WAVE file to say and a WAVE file of what was heard; the Java
 * twin of sonvek-talk.c.
 *
 *   java -cp <prefix>/lib/sonvek-engine.jar SonvekTalk.java <policy.json> <group.json>
 *        [--user NAME] [--send IN.wav] [--hear OUT.wav] [--seconds N]
 *
 * Loads the engine library installed beside the jar, starts an engine from the policy file, creates
 * the group of the descriptor file and joins it. Every event is printed as one line:
 * "event <method> <id> <json>".
 *
 *   --user NAME     the name listeners see as this talker's alias, and the identity's user
 *                   (default sonvek-talk; an alias keeps its first 16 bytes)
 *   --send IN.wav   talk once the group is connected: any WAVE file Java Sound reads (it is converted
 *                   to the engine's 8000 Hz mono) goes into the microphone at real pace, between a
 *                   begin and an end of transmission
 *   --hear OUT.wav  write everything the group plays to OUT.wav (16-bit PCM, mono, 16000 Hz)
 *   --seconds N     end N seconds after joining (and the --send talk); without it, run until
 *                   "quit", Ctrl-C or the end of standard input
 *
 * Lines on standard input: "send FILE" talks again, "quit" ends. "--help" prints the usage and
 * "--version" the engine library's version; an option it does not know is refused with the usage.
 *
 * The host moves the audio itself (the policy's audio.android.engineMode is 1): a thread of its own
 * writes the microphone's samples and another reads the speaker's, never the library's event thread.
 */
import com.quilmar.sonvek.engine.Engine;

import javax.sound.sampled.AudioFileFormat;
import javax.sound.sampled.AudioFormat;
import javax.sound.sampled.AudioInputStream;
import javax.sound.sampled.AudioSystem;
import javax.sound.sampled.UnsupportedAudioFileException;
import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

public class SonvekTalk extends Engine {
    static final int RATE = 8000;               // engine mode 1 runs the engine at 8000 Hz, mono
    static final int BLOCK = RATE / 50;         // 20 ms
    static final AudioFormat ENGINE_FORMAT = new AudioFormat(RATE, 16, 1, true, false);
    static final AudioFormat HEARD_FORMAT = new AudioFormat(16000, 16, 1, true, false);
    static final String EOF = "\u0000eof";

    // ---- engine events: each printed, the few the program waits for remembered ----

    private final Object lock = new Object();   // guards the fields below
    private String groupId;
    private boolean createAnswered, connected, txStarted, txEnded;
    private volatile boolean quit, playing;
    // The talker's alias goes with every transmission: what listeners see as the name of who speaks.
    private String txParams = "{}";

    private void event(String name, String id, String json) {
        System.out.println("event " + name + " " + id + " " + (json == null || json.isEmpty() ? "{}" : json));
        synchronized (lock) {
            switch (name) {
                case "onGroupCreated":
                    if (groupId == null) {
                        groupId = id;
                    }
                    createAnswered = true;
                    break;
                case "onGroupCreateFailed": createAnswered = true; break;
                case "onGroupConnected": connected = true; break;
                case "onGroupDisconnected": connected = false; break;
                case "onGroupTxStarted": txStarted = true; break;
                case "onGroupTxEnded":
                case "onGroupTxFailed": txEnded = true; break;
                default: break;
            }
            lock.notifyAll();
        }
    }

    @Override public void onEngineStarted(String x) { event("onEngineStarted", "-", x); }
    @Override public void onEngineStopped(String x) { event("onEngineStopped", "-", x); }
    @Override public void onKxLeafConnecting(String id, String x) { event("onKxLeafConnecting", id, x); }
    @Override public void onKxLeafConnected(String id, String x) { event("onKxLeafConnected", id, x); }
    @Override public void onKxLeafDisconnected(String id, String x) { event("onKxLeafDisconnected", id, x); }
    @Override public void onGroupCreated(String id, String x) { event("onGroupCreated", id, x); }
    @Override public void onGroupCreateFailed(String id, String x) { event("onGroupCreateFailed", id, x); }
    @Override public void onGroupConnected(String id, String x) { event("onGroupConnected", id, x); }
    @Override public void onGroupConnectFailed(String id, String x) { event("onGroupConnectFailed", id, x); }
    @Override public void onGroupDisconnected(String id, String x) { event("onGroupDisconnected", id, x); }
    @Override public void onGroupJoined(String id, String x) { event("onGroupJoined", id, x); }
    @Override public void onGroupJoinFailed(String id, String x) { event("onGroupJoinFailed", id, x); }
    @Override public void onGroupLeft(String id, String x) { event("onGroupLeft", id, x); }
    @Override public void onGroupRxStarted(String id, String x) { event("onGroupRxStarted", id, x); }
    @Override public void onGroupRxEnded(String id, String x) { event("onGroupRxEnded", id, x); }
    @Override public void onGroupTxStarted(String id, String x) { event("onGroupTxStarted", id, x); }
    @Override public void onGroupTxEnded(String id, String x) { event("onGroupTxEnded", id, x); }
    @Override public void onGroupTxFailed(String id, String x) { event("onGroupTxFailed", id, x); }
    @Override public void onGroupNodeDiscovered(String id, String node, String x) { event("onGroupNodeDiscovered", id, node); }
    @Override public void onGroupRxSpeakersChanged(String id, String talkers, String x) { event("onGroupRxSpeakersChanged", id, talkers); }

    /** Waits until the flag is set, or for at most ms milliseconds; whether it was set. */
    private boolean waitFor(java.util.function.BooleanSupplier flag, long ms) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        synchronized (lock) {
            while (!flag.getAsBoolean() && !quit) {
                long left = TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime());
                if (left <= 0) {
                    break;
                }
                lock.wait(left);
            }
            return flag.getAsBoolean();
        }
    }

    // ---- the host's audio: the engine says when its speaker plays; only the host's threads move samples ----

    @Override
    public Audio onCreateAudio(String metadata) {
        return new Audio() {
            @Override public int onStartAudioPlayout(String m) { playing = true; return 0; }
            @Override public int onStopAudioPlayout(String m) { playing = false; return 0; }
        };
    }

    /** Sleeps until the next 20 ms tick of a real-pace loop that began at start. */
    private static long nextTick(long due) {
        due += TimeUnit.MILLISECONDS.toNanos(20);
        long wait = due - System.nanoTime();
        if (wait > 0) {
            LockSupport.parkNanos(wait);
        }
        return due;
    }

    /** What the speaker plays, as 8000 Hz samples in a scratch file, made a 16000 Hz WAVE file at the end. */
    private void hear(File out, CountDownLatch stop) {
        File raw = new File(out.getPath() + ".part");
        long frames = 0;
        try (OutputStream o = new BufferedOutputStream(new FileOutputStream(raw))) {
            short[] block = new short[BLOCK];
            ByteBuffer bytes = ByteBuffer.allocate(BLOCK * 2).order(ByteOrder.LITTLE_ENDIAN);
            long due = System.nanoTime();
            while (stop.getCount() > 0) {
                int n = playing ? sonvekInternalReadAndroidAudio(block, 0, BLOCK) : 0;
                if (n > 0) {
                    bytes.clear();
                    bytes.asShortBuffer().put(block, 0, n);
                    o.write(bytes.array(), 0, n * 2);
                    frames += n;
                }
                due = nextTick(due);
            }
        } catch (IOException e) {
            System.err.println("cannot write '" + raw + "': " + e.getMessage());
            return;
        }
        try (AudioInputStream heard = new AudioInputStream(new BufferedInputStream(new FileInputStream(raw)), ENGINE_FORMAT, frames)) {
            AudioSystem.write(AudioSystem.getAudioInputStream(HEARD_FORMAT, heard), AudioFileFormat.Type.WAVE, out);
        } catch (IOException | IllegalArgumentException e) {
            System.err.println("cannot write '" + out + "': " + e.getMessage());
        }
        raw.delete();
    }

    /** The file's samples at the engine's rate, or null with the reason printed. */
    private static short[] readWave(String fn) {
        try (AudioInputStream in = AudioSystem.getAudioInputStream(new File(fn));
             AudioInputStream pcm = AudioSystem.getAudioInputStream(ENGINE_FORMAT, in)) {
            byte[] b = pcm.readAllBytes();
            short[] samples = new short[b.length / 2];
            ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(samples);
            return samples;
        } catch (UnsupportedAudioFileException | IOException | IllegalArgumentException e) {
            System.err.println("cannot read '" + fn + "' as a WAVE file the engine can take: " + e.getMessage());
            return null;
        }
    }

    /** A WAVE file played into the microphone at real pace. */
    private void talk(String fn) throws InterruptedException {
        short[] samples = readWave(fn);
        if (samples == null) {
            return;
        }
        synchronized (lock) {
            txStarted = txEnded = false;
        }
        System.out.println("call sonvekBeginGroupTxAdvanced " + sonvekBeginGroupTxAdvanced(groupId, txParams));
        if (!waitFor(() -> txStarted, 5000)) {
            System.err.println("transmission did not start");
        }
        short[] block = new short[BLOCK];
        long due = System.nanoTime();
        for (int at = 0; at + BLOCK <= samples.length && !quit; at += BLOCK) {
            synchronized (lock) {
                if (!txStarted || txEnded) {
                    break;
                }
            }
            System.arraycopy(samples, at, block, 0, BLOCK);
            sonvekInternalWriteAndroidAudio(block, 0, BLOCK);
            due = nextTick(due);
        }
        System.out.println("call sonvekEndGroupTx " + sonvekEndGroupTx(groupId));
        waitFor(() -> txEnded, 5000);
    }

    // ---- start-up, the group, and the command loop ----

    /** The text as a JSON string: quotes, backslashes and control characters escaped. */
    private static String jsonText(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    public static void main(String[] args) throws Exception {
        System.exit(new SonvekTalk().run(args));
    }

    static final String USAGE = "usage: SonvekTalk <policy.json> <group.json> [--user NAME] [--send IN.wav] [--hear OUT.wav] [--seconds N]\n"
                              + "       SonvekTalk --help | --version";

    /** A usage error names its cause first; exit code 2. */
    private static int usageError(String cause) {
        System.err.println("SonvekTalk: " + cause);
        System.err.println(USAGE);
        return 2;
    }

    /** Why sonvekInitialize refused, by its result code. */
    private static String initializeRefusal(int rc) {
        switch (rc) {
            case -1: return "the policy (or the identity) is not a readable document; the engine's line above gives the "
                            + "parser's line and column";
            case -4: return "the engine refused the policy (the lines above say why: no security.certificate section, or "
                            + "no usable network interface)";
            case -3: return "the engine is already initialized";
            case -8: return "the cryptography module cannot be used";
            default: return "see the engine's lines above";
        }
    }

    int run(String[] argv) throws Exception {
        String send = null, heard = null, user = "sonvek-talk", policyFile = null, groupFile = null;
        int seconds = -1;
        // Help and version answer whatever else the line holds, and start nothing.
        for (String a : argv) {
            if (a.equals("-h") || a.equals("--help")) {
                System.out.println(USAGE);
                return 0;
            }
            if (a.equals("--version")) {
                Engine.loadLibrary();
                System.out.println(sonvekGetVersion());   // the engine library's
                return 0;
            }
        }
        // Everything is checked before the engine starts, so that a mistyped line changes nothing.
        for (int i = 0; i < argv.length; i++) {
            String a = argv[i];
            if (a.startsWith("-") && a.length() > 1) {
                if (!a.equals("--send") && !a.equals("--hear") && !a.equals("--user") && !a.equals("--seconds")) {
                    return usageError("unknown option " + a);
                }
                if (i + 1 >= argv.length) {
                    return usageError("a value is missing after " + a);
                }
                String value = argv[++i];
                if (a.equals("--send")) send = value;
                else if (a.equals("--hear")) heard = value;
                else if (a.equals("--user")) user = value;
                else if (value.matches("[0-9]{1,8}") && Integer.parseInt(value) <= 86400 * 365) seconds = Integer.parseInt(value);
                else return usageError("--seconds takes a whole number of seconds, not " + value);
            } else if (policyFile == null) {
                policyFile = a;
            } else if (groupFile == null) {
                groupFile = a;
            } else {
                return usageError("one argument too many: " + a);
            }
        }
        if (groupFile == null) {
            return usageError(policyFile == null ? "the policy and the group files are missing" : "the group file is missing");
        }
        if (user.isEmpty()) {
            return usageError("--user takes a name that is not empty");
        }
        String policy, group;
        try {
            policy = new String(Files.readAllBytes(Paths.get(policyFile)), StandardCharsets.UTF_8);
            group = new String(Files.readAllBytes(Paths.get(groupFile)), StandardCharsets.UTF_8);
        } catch (IOException e) {
            System.err.println("SonvekTalk: cannot read " + e.getMessage());
            return 1;
        }
        String identity = "{\"userId\":" + jsonText(user) + ",\"displayName\":" + jsonText(user) + "}";
        txParams = "{\"alias\":" + jsonText(user) + "}";

        // Ctrl-C and SIGTERM end the program as "quit" does: the hook waits for the clean-up.
        CountDownLatch cleanedUp = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            quit = true;
            synchronized (lock) {
                lock.notifyAll();
            }
            try {
                cleanedUp.await(20, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }));
        try {
            return talkAndListen(policyFile, policy, group, identity, send, heard, seconds);
        } finally {
            cleanedUp.countDown();
        }
    }

    int talkAndListen(String policyFile, String policy, String group, String identity, String send, String heard,
                      int seconds) throws InterruptedException {
        Engine.loadLibrary();
        // The library writes its warnings and errors to the console; the environment's
        // SONVEK_LOG_LEVEL (3 info, 4 debug) asks for more.
        String level = System.getenv("SONVEK_LOG_LEVEL");
        if (level == null || level.isEmpty()) {
            sonvekSetLogLevel(2);
        }
        int rc = sonvekInitialize(policy, identity, System.getProperty("java.io.tmpdir"));
        if (rc != 0) {
            System.err.println("SonvekTalk: sonvekInitialize refused '" + policyFile + "' (" + rc + "): " + initializeRefusal(rc));
            return 1;
        }
        if ((rc = sonvekStart()) != 0) {
            sonvekShutdown();
            System.err.println("SonvekTalk: sonvekStart failed (" + rc + ")");
            return 1;
        }

        CountDownLatch stopHearing = new CountDownLatch(1);
        Thread hearer = null;
        if (heard != null) {
            File out = new File(heard);
            hearer = new Thread(() -> hear(out, stopHearing), "hear");
            hearer.start();
        }

        // Creation is answered by an event, which gives the group's id.
        System.out.println("call sonvekCreateGroup " + sonvekCreateGroup(group));
        if (!waitFor(() -> createAnswered, 10000) || groupId == null) {
            System.err.println("the group was not created (see the events above)");
        } else {
            System.out.println("call sonvekJoinGroup " + sonvekJoinGroup(groupId));
            if (!waitFor(() -> connected, 20000)) {
                System.err.println("group '" + groupId + "' did not connect within 20 s");
            } else if (send != null) {
                talk(send);
            }
        }

        BlockingQueue<String> lines = new LinkedBlockingQueue<>();
        Thread reader = new Thread(() -> {
            try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))) {
                for (String line; (line = in.readLine()) != null; ) {
                    lines.add(line);
                }
            } catch (IOException e) {
                // Treated as the end of input.
            }
            lines.add(EOF);
        }, "stdin");
        reader.setDaemon(true);
        reader.start();
        long end = (seconds >= 0) ? System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds) : Long.MAX_VALUE;
        while (!quit && System.nanoTime() < end) {
            String line = lines.poll(200, TimeUnit.MILLISECONDS);
            if (line == null) {
                continue;
            }
            if (line.equals(EOF)) {
                if (seconds < 0) break;   // input closed and no time set: nothing more will come
            } else if (line.trim().equals("quit")) {
                break;
            } else if (line.startsWith("send ")) {
                talk(line.substring(5).trim());
            } else if (!line.trim().isEmpty()) {
                System.err.println("commands: send FILE, quit");
            }
        }

        if (groupId != null) {
            System.out.println("call sonvekLeaveGroup " + sonvekLeaveGroup(groupId));
        }
        stopHearing.countDown();
        if (hearer != null) {
            hearer.join();
        }
        sonvekStop();
        sonvekShutdown();
        System.out.flush();
        return 0;
    }
}
