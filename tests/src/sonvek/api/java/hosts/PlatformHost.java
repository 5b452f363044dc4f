import com.quilmar.sonvek.engine.Engine;

import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.SocketTimeoutException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

// A host engine object for the platform hooks: it records each up-call as one line like the event
// hosts do, answers the list and root requests as its test sets, and carries application network
// devices either from datagrams its test queues or over a UDP socket of its own.
public class PlatformHost extends Engine {
    private final List<String> calls = new ArrayList<>();

    public synchronized int callCount() { return calls.size(); }
    public synchronized String call(int i) { return calls.get(i); }

    private void record(String name, Object... args) {
        StringBuilder b = new StringBuilder(name).append('(');
        for (int i = 0; i < args.length; i++) {
            if (i > 0) b.append(", ");
            Object o = args[i];
            if (o instanceof String) b.append('"').append(o).append('"');
            else if (o instanceof byte[]) b.append("bytes:").append(((byte[]) o).length);
            else b.append(o);
        }
        synchronized (this) { calls.add(b.append(')').toString()); }
    }

    // "answer", "throw" or "null": what the list and root methods do.
    public String mode = "answer";

    public void onPlatformRequestBeginServiceDiscovery(String type, int protocol) {
        record("begin", type, protocol);
        if ("throw".equals(mode)) throw new IllegalStateException("no browser");
    }

    public void onPlatformRequestEndServiceDiscovery(String type, int protocol) { record("end", type, protocol); }

    public String onPlatformGetAudioDeviceList(int forInput) {
        record("audioList", forInput);
        if ("throw".equals(mode)) throw new IllegalStateException("no audio list");
        if ("null".equals(mode)) return null;
        return "{\"list\":[],\"forInput\":" + forInput + "}";
    }

    public String[] roots = new String[0];

    @Override
    public String[] onPlatformGetTrustedRootCertificates() {
        record("roots");
        if ("throw".equals(mode)) throw new IllegalStateException("no roots");
        if ("null".equals(mode)) return null;
        return roots;
    }

    public static String[] rootsOf(String a, String b) { return new String[] {a, "", null, "not a certificate", b}; }

    // ---- application network devices ----
    public int startAnswer = 0;
    // What the next receive returns when there is no socket: null, or a datagram of this status
    // and this many bytes (each byte its index).
    public boolean nextNull = false;
    public int nextStatus = 0;
    public int nextLength = 0;
    private DatagramSocket socket;

    public void useUdpPeer(int port) throws Exception {
        socket = new DatagramSocket(0, InetAddress.getByName("127.0.0.1"));
        socket.connect(InetAddress.getByName("127.0.0.1"), port);
    }

    public void closeUdp() { if (socket != null) socket.close(); }

    @Override
    public int onPlatformAppNetworkDeviceStart(int deviceId, String metadata) {
        record("start", deviceId, metadata);
        return startAnswer;
    }

    @Override
    public int onPlatformAppNetworkDeviceStop(int deviceId, String metadata) {
        record("stop", deviceId, metadata);
        return 0;
    }

    @Override
    public SonvekDatagram onPlatformAppNetworkDeviceRecvSonvekDatagram(int deviceId, int timeoutMs, String metadata) {
        SonvekDatagram d = new SonvekDatagram();
        if (socket != null) {
            try {
                socket.setSoTimeout(Math.max(timeoutMs, 1));
                DatagramPacket p = new DatagramPacket(new byte[8192], 8192);
                socket.receive(p);
                d.setBytes(Arrays.copyOf(p.getData(), p.getLength()));
                d.setStatus(p.getLength());
                record("received", deviceId, d.getBytes());
            } catch (SocketTimeoutException e) {
                d.setStatus(0);
            } catch (Exception e) {
                d.setStatus(-1);
            }
            return d;
        }
        if (nextNull) return null;
        byte[] b = new byte[nextLength];
        for (int i = 0; i < b.length; i++) b[i] = (byte) i;
        d.setBytes(b);
        d.setStatus(nextStatus);
        return d;
    }

    @Override
    public int onPlatformAppNetworkDeviceSendSonvekDatagram(int deviceId, SonvekDatagram datagram, int timeoutMs, String metadata) {
        byte[] b = datagram.getBytes();
        record("send", deviceId, b, timeoutMs, metadata);
        if (socket != null) {
            try {
                socket.send(new DatagramPacket(b, b.length));
            } catch (Exception e) {
                return -1;
            }
        }
        return b.length;
    }
}
