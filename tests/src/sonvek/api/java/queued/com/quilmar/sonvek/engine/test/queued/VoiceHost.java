package com.quilmar.sonvek.engine.test.queued;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;

/**
 * One side of the two-host voice road, run in its own network namespace: "talker" transmits a tone
 * file through the host-fed microphone and then sends a blob, an RTP payload and a raw datagram;
 * "listener" pulls the host-fed speaker every 20 ms and checks what arrives. Exit status 0 when the
 * side saw everything it should; the two sides meet through marker files in a shared directory.
 */
public final class VoiceHost {
    static final int FRAME = 160;               // 20 ms at the 8 kHz engine mode 1 uses
    static final long WAIT_MS = 20000;
    static final byte[] BLOB = "blob from the talker".getBytes(StandardCharsets.UTF_8);
    static final byte[] RTP = {(byte) 0xde, (byte) 0xad, (byte) 0xbe, (byte) 0xef, 1, 2, 3};
    static final byte[] RAW = {5, 4, 3, 2, 1, 0, -1};
    static final short RTP_PAYLOAD_TYPE = 100;

    static String group(String id, int type, String address, int port) {
        String g = "{\"id\":\"" + id + "\",\"type\":" + type + ",\"name\":\"" + id + "\","
                 + "\"rx\":{\"address\":\"" + address + "\",\"port\":" + port + "},"
                 + "\"tx\":{\"address\":\"" + address + "\",\"port\":" + port + "},\"timeline\":{\"enabled\":false}";
        if (type == 1) {
            g += ",\"txAudio\":{\"encoder\":1,\"enabled\":true,\"framingMs\":20}";
        }
        return g + "}";
    }

    /** The level of one frequency in a frame (Goertzel), relative to full scale. */
    static double level(short[] s, int n, double freq, double rate) {
        double coeff = 2 * Math.cos(2 * Math.PI * freq / rate), q1 = 0, q2 = 0;
        for (int i = 0; i < n; i++) {
            double q0 = coeff * q1 - q2 + s[i] / 32768.0;
            q2 = q1;
            q1 = q0;
        }
        return Math.sqrt(q1 * q1 + q2 * q2 - coeff * q1 * q2) / (n / 2.0);
    }

    static void check(boolean ok, String what, RecordingHost host) {
        if (!ok) {
            System.out.println("FAILED: " + what + "\nevents:\n" + host.describe());
            System.exit(1);
        }
        System.out.println("ok: " + what);
    }

    static void waitFor(Path marker) throws Exception {
        long end = System.currentTimeMillis() + WAIT_MS * 2;
        while (!Files.exists(marker)) {
            if (System.currentTimeMillis() > end) {
                throw new IllegalStateException("no " + marker);
            }
            Thread.sleep(20);
        }
    }

    public static void main(String[] a) throws Exception {
        String role = a[0], library = a[1], policy = new String(Files.readAllBytes(Paths.get(a[2])), StandardCharsets.UTF_8);
        String identity = a[3], nic = a[4], address = a[5];
        Path dir = Paths.get(a[6]);
        System.load(library);
        RecordingHost host = new RecordingHost();
        host.nics = RecordingHost.nicList(nic, address, false);
        Path tmp = Files.createDirectories(dir.resolve(role));
        check(host.sonvekInitialize(policy, identity, tmp.toString()) == 0, "initialize", host);
        check(host.sonvekStart() == 0, "start", host);
        check(host.await("onEngineStarted", null, WAIT_MS) != null, "started", host);
        for (String[] g : new String[][] {{"voice", "1", "239.42.63.10", "42640"}, {"raw", "3", "239.42.63.11", "42641"}}) {
            check(host.sonvekCreateGroup(group(g[0], Integer.parseInt(g[1]), g[2], Integer.parseInt(g[3]))) == 0, "create " + g[0], host);
            check(host.sonvekJoinGroup(g[0]) == 0, "join " + g[0], host);
            check(host.await("onGroupConnected", g[0], WAIT_MS) != null, g[0] + " connected", host);
        }
        if (role.equals("talker")) {
            talk(host, dir, a[7]);
        } else {
            listen(host, dir, a[7]);
        }
        check(host.sonvekStop() == 0, "stop", host);
        check(host.await("onEngineStopped", null, WAIT_MS) != null, "stopped", host);
        host.sonvekShutdown();
        System.out.println(role + " done");
    }

    static void talk(RecordingHost host, Path dir, String toneFile) throws Exception {
        waitFor(dir.resolve("listener.ready"));
        byte[] pcm = Files.readAllBytes(Paths.get(toneFile));
        short[] tone = new short[pcm.length / 2];
        ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(tone);
        // The advanced form carries the talker's node id to the listeners.
        check(host.sonvekBeginGroupTxAdvanced("voice", "{\"includeNodeId\":true}") == 0, "begin transmit", host);
        check(host.await("onGroupTxStarted", "voice", WAIT_MS) != null, "transmit started", host);
        // The offset is honoured: each frame is taken from where it starts in the tone.
        long next = System.nanoTime();
        for (int ofs = 0; ofs + FRAME <= tone.length; ofs += FRAME) {
            host.sonvekInternalWriteAndroidAudio(tone, ofs, FRAME);
            next += 20_000_000L;
            long sleep = next - System.nanoTime();
            if (sleep > 0) {
                Thread.sleep(sleep / 1_000_000L, (int) (sleep % 1_000_000L));
            }
        }
        check(host.sonvekEndGroupTx("voice") == 0, "end transmit", host);
        check(host.await("onGroupTxEnded", "voice", WAIT_MS) != null, "transmit ended", host);
        waitFor(dir.resolve("listener.heard"));
        check(host.sonvekSendGroupBlob("voice", Arrays.copyOf(BLOB, BLOB.length + 5), BLOB.length,
                                          "{\"payloadType\":3,\"rtpHeader\":{\"pt\":66,\"seq\":1,\"ssrc\":4660,\"ts\":100}}") == 0,
              "send blob", host);
        check(host.await("onGroupBlobSent", "voice", WAIT_MS) != null, "blob sent", host);
        check(host.sonvekSendGroupRtp("voice", RTP, RTP.length, "{\"pt\":" + RTP_PAYLOAD_TYPE + "}") == 0, "send rtp", host);
        check(host.sonvekSendGroupRaw("raw", RAW, RAW.length, "{}") == 0, "send raw", host);
        check(host.await("onGroupRawSent", "raw", WAIT_MS) != null, "raw sent", host);
        waitFor(dir.resolve("listener.done"));
        check(host.all("onGroupTxStarted", "voice").size() == 1, "one transmit start", host);
        check(host.all("onGroupTxEnded", "voice").size() == 1, "one transmit end", host);
    }

    static void listen(RecordingHost host, Path dir, String talkerNodeId) throws Exception {
        check(host.sonvekRegisterGroupRtpHandler("voice", RTP_PAYLOAD_TYPE) == 0, "register rtp handler", host);
        Files.createFile(dir.resolve("listener.ready"));
        short[] frame = new short[FRAME];
        double best = 0;
        int frames = 0;
        long end = System.currentTimeMillis() + WAIT_MS * 2;
        long next = System.nanoTime();
        while (System.currentTimeMillis() < end && host.await("onGroupRxEnded", "voice", 0) == null) {
            int n = host.sonvekInternalReadAndroidAudio(frame, 0, FRAME);
            if (n == FRAME) {
                frames++;
                best = Math.max(best, level(frame, n, 1000, 8000));
            }
            next += 20_000_000L;
            long sleep = next - System.nanoTime();
            if (sleep > 0) {
                Thread.sleep(sleep / 1_000_000L, (int) (sleep % 1_000_000L));
            }
        }
        System.out.println("frames read: " + frames + ", best 1 kHz level: " + best);
        check(host.await("onGroupRxStarted", "voice", 0) != null, "receive started", host);
        check(host.await(e -> e.name.equals("onGroupRxSpeakersChanged") && e.json != null && e.json.contains(talkerNodeId), 0) != null,
              "speakers name the talker", host);
        check(host.await("onGroupRxEnded", "voice", 0) != null, "receive ended", host);
        check(best > 0.1, "the tone was heard (level " + best + ")", host);
        Files.createFile(dir.resolve("listener.heard"));

        RecordingHost.Event blob = host.expect("onGroupBlobReceived", "voice", WAIT_MS);
        check(Arrays.equals(BLOB, blob.bytes), "blob bytes identical", host);
        RecordingHost.Event rtp = host.expect("onGroupRtpReceived", "voice", WAIT_MS);
        check(Arrays.equals(RTP, rtp.bytes), "rtp payload identical", host);
        RecordingHost.Event raw = host.expect("onGroupRawReceived", "raw", WAIT_MS);
        check(Arrays.equals(RAW, raw.bytes), "raw datagram identical", host);
        Files.createFile(dir.resolve("listener.done"));
    }

    private VoiceHost() {
    }
}
