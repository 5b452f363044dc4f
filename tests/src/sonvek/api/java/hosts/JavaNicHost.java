import com.quilmar.sonvek.engine.Engine;

import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.util.Collections;

// A host engine object that lists its network interfaces as a Java host on a device would: from
// java.net.NetworkInterface, one entry per interface and IPv4 address, with its hardware address
// and description filled in.
public class JavaNicHost extends Engine {
    @Override
    public String onPlatformGetNetworkInterfaceDeviceList() {
        StringBuilder b = new StringBuilder("{\"list\":[");
        boolean first = true;
        try {
            for (NetworkInterface ni : Collections.list(NetworkInterface.getNetworkInterfaces())) {
                for (InetAddress a : Collections.list(ni.getInetAddresses())) {
                    if (!(a instanceof Inet4Address)) continue;
                    if (!first) b.append(',');
                    first = false;
                    b.append("{\"name\":\"").append(ni.getName())
                     .append("\",\"friendlyName\":\"").append(ni.getDisplayName())
                     .append("\",\"description\":\"java ").append(ni.getDisplayName())
                     .append("\",\"family\":2,\"address\":\"").append(a.getHostAddress())
                     .append("\",\"available\":").append(ni.isUp())
                     .append(",\"isLoopback\":").append(ni.isLoopback())
                     .append(",\"supportsMulticast\":").append(ni.supportsMulticast())
                     .append(",\"hardwareAddress\":\"").append(hex(ni.getHardwareAddress())).append("\"}");
                }
            }
        } catch (Exception e) {
            return null;
        }
        return b.append("]}").toString();
    }

    private static String hex(byte[] mac) {
        if (mac == null) return "00:00:00:00:00:00";
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < mac.length; i++) b.append(i > 0 ? ":" : "").append(String.format("%02x", mac[i] & 0xff));
        return b.toString();
    }
}
