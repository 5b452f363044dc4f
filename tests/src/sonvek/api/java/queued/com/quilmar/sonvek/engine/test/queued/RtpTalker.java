package com.quilmar.sonvek.engine.test.queued;

import java.net.DatagramPacket;
import java.net.InetAddress;
import java.net.MulticastSocket;
import java.net.NetworkInterface;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;

/**
 * A talker that is not an engine: plain RTP packets of 20 ms of a 1 kHz tone in mu-law (payload
 * type 0, the engine's encoder 1), sent from loopback to a group's address on a thread of its own,
 * paced at 20 ms, until closed.
 */
final class RtpTalker implements AutoCloseable {
    static final int SAMPLES = 160;
    static final int SSRC = 0x5eed1;

    private final MulticastSocket socket;
    private final Thread thread;
    private volatile boolean running = true;

    RtpTalker(String address, int port) throws Exception {
        socket = new MulticastSocket();
        socket.setNetworkInterface(NetworkInterface.getByName("lo"));
        socket.setOption(StandardSocketOptions.IP_MULTICAST_LOOP, true);
        socket.setTimeToLive(1);
        InetAddress to = InetAddress.getByName(address);
        thread = new Thread(() -> talk(to, port), "rtp-talker");
        thread.start();
    }

    static int ulaw(int sample) {
        final int bias = 0x84, clip = 32635;
        int sign = sample < 0 ? 0x80 : 0;
        sample = Math.min(Math.abs(sample), clip) + bias;
        int exponent = 7;
        for (int mask = 0x4000; exponent > 0 && (sample & mask) == 0; mask >>= 1) {
            exponent--;
        }
        int mantissa = (sample >> (exponent + 3)) & 0x0f;
        return ~(sign | (exponent << 4) | mantissa) & 0xff;
    }

    private void talk(InetAddress to, int port) {
        long next = System.nanoTime();
        for (int seq = 0; running; seq++) {
            ByteBuffer b = ByteBuffer.allocate(12 + SAMPLES);
            b.put((byte) 0x80).put((byte) 0).putShort((short) seq).putInt(seq * SAMPLES).putInt(SSRC);
            for (int i = 0; i < SAMPLES; i++) {
                b.put((byte) ulaw((int) (16000 * Math.sin(2 * Math.PI * 1000 * (seq * SAMPLES + i) / 8000.0))));
            }
            try {
                socket.send(new DatagramPacket(b.array(), b.position(), to, port));
                next += 20_000_000L;
                long sleep = next - System.nanoTime();
                if (sleep > 0) {
                    Thread.sleep(sleep / 1_000_000L, (int) (sleep % 1_000_000L));
                }
            } catch (Exception e) {
                return;
            }
        }
    }

    @Override
    public void close() throws Exception {
        running = false;
        thread.join(10000);
        socket.close();
    }
}
