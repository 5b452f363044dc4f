package com.quilmar.sonvek.engine;

import java.io.File;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.net.URISyntaxException;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.Enumeration;
import java.util.List;

/**
 * The host class of the voice engine library: its natives drive the one engine of the process, and the
 * library calls its methods back. A host application subclasses it and overrides the methods it wants;
 * each event arrives as a call of the method named after it, one at a time, in the engine's order, on
 * the library's notification thread. The names and signatures of every method here are the
 * library's contract: the native header is generated from this class, and the library looks the
 * up-calls up by exactly these names and signatures.
 *
 * <h2>A first program</h2>
 * <pre>{@code
 * Engine.loadLibrary();                       // libsonvek-shared.so beside this class's jar
 * Engine engine = new Engine() {
 *     @Override public void onGroupConnected(String id, String eventExtraJson) { ... }
 * };
 * engine.sonvekInitialize(policyJson, "{\"userId\":\"me\"}", "/tmp");   // 0, or a SONVEK_RESULT_ code
 * engine.sonvekStart();
 * engine.sonvekCreateGroup(groupJson);         // 0: queued; onGroupCreated or onGroupCreateFailed follows
 * engine.sonvekJoinGroup(groupId);             // onGroupConnected, onGroupJoined follow
 * ...
 * engine.sonvekStop();                         // onEngineStopped follows
 * engine.sonvekShutdown();
 * }</pre>
 *
 * <h2>What the engine policy of a Java host holds</h2>
 * <ul>
 * <li>{@code security.certificate}: {@code {"certificate": ..., "key": ...}}, the engine's own certificate
 *     and private key (PEM text or {@code "@file://path"}, read from the working directory when relative).</li>
 * <li>{@code networking.defaultNic}: the interface groups work on. When it is empty, initialize takes the
 *     first interface of {@link #onPlatformGetNetworkInterfaceDeviceList()} that is up, not a loopback
 *     and able to multicast, and answers -4 when there is none.</li>
 * <li>{@code audio.android.engineMode}: 1 on a machine where the host moves the audio itself (any Linux
 *     host): the engine then works at 8000 Hz mono, asks {@link #onCreateAudio(String)} for the host's
 *     audio object, and the host feeds the microphone with {@link #sonvekInternalWriteAndroidAudio} and
 *     drains the speaker with {@link #sonvekInternalReadAndroidAudio}. 0 (the default) opens the
 *     platform's own streams, which only an Android device has.</li>
 * <li>{@code audio.registry}: the microphones and speakers the engine knows, in place of the platform's
 *     list ({@code onPlatformGetAudioDeviceList}). An audio group needs a microphone and a speaker:
 *     without a device whose {@code hardwareId} its {@code audio.inputHardwareId} and
 *     {@code audio.outputHardwareId} name, or a default device of each direction, its creation fails
 *     ({@code "status"} -7 or -8 in onGroupCreateFailed, -12 or -13 for a hardware id not found):
 * <pre>{@code
 * "audio": {"android": {"engineMode": 1},
 *           "registry": {"inputs":  [{"hardwareId": "mic", "name": "mic", "isDefault": true}],
 *                        "outputs": [{"hardwareId": "speaker", "name": "speaker", "isDefault": true}]}}
 * }</pre></li>
 * </ul>
 *
 * <h2>Threads</h2>
 * Events, log lines and up-calls run on the library's own threads. From inside them a host may call
 * every native that returns at once: the queued requests (groups, transmit, payloads, reports), the
 * certificate store, cryptography and logging natives. It must not wait there for the library:
 * {@link #sonvekInitialize}, {@link #sonvekStart}, {@link #sonvekStop} and {@link #sonvekShutdown} called
 * on a library thread answer -4 at once without doing anything, and {@link #sonvekInternalReadAndroidAudio}
 * answers 0; make those calls from a thread of the host's own. Natives may be called from several host
 * threads at once.
 */
public class Engine {
    /** The system property that names the library file to load, ahead of every other place. */
    public static final String LIBRARY_PROPERTY = "sonvek.library";

    /**
     * Loads the engine library once for the process, from the first of these places that has it: the
     * file named by the system property {@value #LIBRARY_PROPERTY}; the folder of the jar (or class
     * folder) this class came from, where {@code cmake --install} puts the library beside
     * {@code sonvek-engine.jar}; the VM's library path ({@code -Djava.library.path}, or
     * {@code LD_LIBRARY_PATH}). Call it before the first native.
     *
     * @return the file or library name that was loaded
     * @throws UnsatisfiedLinkError naming every place tried when none holds a loadable library
     */
    public static synchronized String loadLibrary() {
        List<String> tried = new ArrayList<>();
        String named = System.getProperty(LIBRARY_PROPERTY);
        if (named != null && !named.isEmpty()) {
            // A named file is the host's choice: its load error is the one to see.
            System.load(new File(named).getAbsolutePath());
            return named;
        }
        File beside = besideThisClass(System.mapLibraryName("sonvek-shared"));
        if (beside != null) {
            if (beside.isFile()) {
                System.load(beside.getPath());
                return beside.getPath();
            }
            tried.add(beside.getPath());
        }
        try {
            System.loadLibrary("sonvek-shared");
            return "sonvek-shared";
        } catch (UnsatisfiedLinkError e) {
            tried.add("java.library.path (" + System.getProperty("java.library.path") + "): " + e.getMessage());
        }
        throw new UnsatisfiedLinkError("the engine library was not found; set -D" + LIBRARY_PROPERTY
                                       + "=<path to libsonvek-shared.so>. Tried: " + String.join("; ", tried));
    }

    private static File besideThisClass(String fileName) {
        CodeSource source = Engine.class.getProtectionDomain().getCodeSource();
        if (source == null || source.getLocation() == null) {
            return null;
        }
        try {
            File at = new File(source.getLocation().toURI());
            File folder = at.isDirectory() ? at : at.getParentFile();
            return (folder != null) ? new File(folder, fileName) : null;
        } catch (URISyntaxException | IllegalArgumentException e) {
            return null;
        }
    }

    // ---- natives: engine life ----
    /**
     * Creates the engine from the policy and identity documents (see the class comment for the policy
     * keys a Java host needs). Answers 0, -1 for a document that does not parse, -3 when initialized
     * already, -4 when no interface is usable (the log lists those {@link #onPlatformGetNetworkInterfaceDeviceList()}
     * gave) or the engine refused the policy, -8 when the cryptography layer did not start.
     * The four life natives run one at a time: made at once on several threads, each waits for the one
     * before it (a second initialize answers -3). Made on a library thread (an event method, the log
     * method or an up-call) each answers -4 at once and does nothing. Other natives made while a
     * shutdown runs either finish before it deletes the engine or answer as before initialize.
     */
    public native int sonvekInitialize(String enginePolicyConfiguration, String userIdentity, String tempStoragePath);
    /** Starts the engine and waits for it; onEngineStarted follows. Not from an event method or up-call (-4). */
    public native int sonvekStart();
    /** Queues the stop; onEngineStopped follows. Not from an event method or up-call (-4). */
    public native int sonvekStop();
    /** Stops and deletes the engine, waiting for it; initialize may run again. Not from an event method or up-call (-4). */
    public native int sonvekShutdown();

    // ---- natives: queued group requests; 0 means queued, the outcome arrives as events ----
    public native int sonvekCreateGroup(String jsonConfiguration);
    public native int sonvekDeleteGroup(String id);
    public native int sonvekJoinGroup(String id);
    public native int sonvekLeaveGroup(String id);
    public native int sonvekBeginGroupTx(String id, int txPriority, int txFlags);
    public native int sonvekBeginGroupTxAdvanced(String id, String jsonParams);
    public native int sonvekEndGroupTx(String id);
    /** The tag is an unsigned 16-bit value: (short) 0xFFFF is 65535. */
    public native int sonvekSetGroupRxTag(String id, short tag);
    public native int sonvekMuteGroupRx(String id);
    public native int sonvekUnmuteGroupRx(String id);
    public native int sonvekMuteGroupTx(String id);
    public native int sonvekUnmuteGroupTx(String id);
    public native int sonvekSetGroupRxVolume(String id, int left, int right);
    public native int sonvekSetGroupRules(String id, String jsonParams);
    /** Only forceBeacon == 1 forces a beacon. */
    public native int sonvekUpdatePresenceDescriptor(String groupId, String descriptorJson, int forceBeacon);
    public native int sonvekReconfigureGroup(String id, String jsonParams);

    // ---- natives: queued payloads, reports, bridges, timeline events, recordings, power tracking ----
    /** The first size bytes of the array are sent; a null array or one shorter than size answers -1. */
    public native int sonvekSendGroupBlob(String id, byte[] javaBlob, int size, String jsonParams);
    public native int sonvekSendGroupRtp(String id, byte[] javaPayload, int size, String jsonParams);
    public native int sonvekSendGroupRaw(String id, byte[] javaRaw, int size, String jsonParams);
    /** The payload id is an unsigned 16-bit value. */
    public native int sonvekRegisterGroupRtpHandler(String id, short payloadId);
    public native int sonvekUnregisterGroupRtpHandler(String id, short payloadId);
    public native int sonvekPlatformServiceDiscovered(String id, String infoJson);
    public native int sonvekPlatformServiceRediscovered(String id, String infoJson);
    public native int sonvekPlatformServiceUndiscovered(String id);
    public native int sonvekQueryGroupTimeline(String id, String queryParams);
    public native int sonvekQueryGroupHealth(String id);
    public native int sonvekQueryGroupStats(String id);
    /** Accepted once initialized, started or not. */
    public native int sonvekSetMissionId(String id);
    public native int sonvekCreateBridge(String jsonConfiguration);
    public native int sonvekDeleteBridge(String id);
    /** A null array or a blobSize below 1 records the event without bytes. */
    public native int sonvekAddGroupTimelineEvent(String id, String jsonParams, byte[] javaBlobData, int blobSize);
    public native int sonvekUpdateGroupTimelineEvent(String id, String jsonParams, byte[] javaBlobData, int blobSize);
    public native int sonvekDeleteGroupTimelineEvent(String id, String jsonParams);
    public native int sonvekBeginFileRecording(String jsonParams);
    public native int sonvekEndFileRecording(String id);
    public native int sonvekBeginGroupPcmPowerTracking(String id);
    public native int sonvekEndGroupPcmPowerTracking(String id);

    // ---- natives: the host's audio in engine mode 1 (samples from jsa[ofs] on; nothing moves unless started) ----
    /** Hands len captured samples to the engine's microphone; never waits for the engine. */
    public native void sonvekInternalWriteAndroidAudio(short[] jsa, int ofs, int len);
    /** Fills up to len (at most 32767) samples from the engine's speaker; answers how many. It waits
     *  for the engine's queue, so call it from the host's playout thread: made inside an up-call
     *  (such as Audio.onStartAudioPlayout) or an event method it answers 0 at once, with a warning. */
    public native int sonvekInternalReadAndroidAudio(short[] jsa, int ofs, int len);

    // ---- natives: logging, watchdog, notifications and platform changes ----
    /** Routes every library log line to this object's method of that name, (int level, String tag, String line); null or empty: off. */
    public native int sonvekSetLoggingOutputOverride(String methodName);
    public native int sonvekSetLogLevel(int level);
    public native int sonvekSetLogTagExtension(String extension);
    public native int sonvekEnableSyslog(int on);
    public native int sonvekEnableNotifications(int on);
    public native int sonvekLogMsg(int level, String tag, String message);
    public native int sonvekEnableWatchdog(int on);
    public native int sonvekPlatformNotifyChanges(String jsonChangesArray);

    // ---- natives: devices ----
    public native int sonvekRefreshAudioDevices();
    public native String sonvekGetAudioDevices();
    public native String sonvekGetNetworkInterfaceDevices();
    /** The new device id, or -2 when not initialised or the descriptor does not parse. */
    public native int sonvekNetworkDeviceRegister(String jsonConfiguration);
    public native int sonvekNetworkDeviceUnregister(int deviceId);

    // ---- natives: certificate store (on the calling thread; no initialize needed) ----
    public native int sonvekCreateCertStore(String fileName, String passwordHexByteString);
    public native int sonvekOpenCertStore(String fileName, String passwordHexByteString);
    /** A whole store image; the store has no file until one is created or opened. */
    public native int sonvekSetCertStore(byte[] buff, int size, String passwordHexByteString);
    public native int sonvekCloseCertStore();
    public native String sonvekGetCertStoreDescriptor();
    public native String sonvekQueryCertStoreContents(String fileName, String passwordHexByteString);
    public native int sonvekSetCertStoreCertificateTags(String id, String tags);
    public native int sonvekSetCertStoreCertificatePem(String id, String certificatePem, String privateKeyPem, String tags);
    /** Note the order: the byte count comes before the array. */
    public native int sonvekSetCertStoreCertificateP12(String id, int size, byte[] data, String password, String tags);
    public native int sonvekDeleteCertStoreCertificate(String id);
    public native String sonvekGetCertStoreCertificatePem(String id);
    public native int sonvekImportCertStoreElementFromCertStore(String id, String srcId, String srcFileName,
                                                               String srcPasswordHexByteString, String tags);
    public native String sonvekGetArrayOfCertificateDescriptorsFromPem(String pem);
    public native String sonvekGetCertificateDescriptorFromPem(String pem);

    // ---- natives: cryptography, signatures, recordings, FIPS and missions ----
    /** dst must hold 16 + 16 * (size / 16 + 1) bytes; the byte count written, or -4. */
    public native int sonvekEncrypt(byte[] src, int size, byte[] dst, String passwordHexByteString);
    /** dst must hold size bytes; the plaintext length, or -4. */
    public native int sonvekDecrypt(byte[] src, int size, byte[] dst, String passwordHexByteString);
    public native String sonvekGetVersion();
    public native String sonvekGetHardwareReport();
    public native int sonvekSetFipsCrypto(String json);
    public native int sonvekIsCryptoFipsValidated();
    public native String sonvekGenerateSignature(byte[] block, int size, String securityCertificateJson);
    public native int sonvekVerifySignature(byte[] block, int size, String secureSignatureJson);
    public native int sonvekVerifyRiff(String fn);
    public native String sonvekGetRiffDescriptor(String fn);
    /** Between initialize and shutdown only; the empty String otherwise. */
    public native String sonvekGenerateMission(String keyPhrase, int audioGroupCount, String kestrixHost, String missionName);
    public native String sonvekGenerateMissionUsingCertStore(String keyPhrase, int audioGroupCount, String kestrixHost,
                                                             String missionName, String certStoreFn,
                                                             String certStorePasswordHexByteString,
                                                             String certStoreElement);

    // ---- fixed up-calls: application network devices and trusted roots ----
    public SonvekDatagram onPlatformAllocateDatagram() { return new SonvekDatagram(); }
    public int onPlatformAppNetworkDeviceStart(int deviceId, String metadata) { return -1; }
    public int onPlatformAppNetworkDeviceStop(int deviceId, String metadata) { return 0; }
    public SonvekDatagram onPlatformAppNetworkDeviceRecvSonvekDatagram(int deviceId, int timeoutMs, String metadata) { return null; }
    public int onPlatformAppNetworkDeviceSendSonvekDatagram(int deviceId, SonvekDatagram datagram, int timeoutMs, String metadata) { return -1; }
    public String[] onPlatformGetTrustedRootCertificates() { return new String[0]; }

    // ---- fixed up-calls: Android audio ----
    public int setupAndroidAudio(String metadata) { return 0; }
    public int cleanupAndroidAudio(String metadata) { return 0; }
    public int getAndroidAudioSessionId() { return 0; }
    /**
     * Engine mode 1: the engine starts and asks for the host's audio object, whose methods then say
     * when the engine's microphone records and its speaker plays. Null (the default) leaves the host
     * without those calls; the two audio natives work all the same.
     */
    public Audio onCreateAudio(String metadata) { return null; }
    public void onDestroyAudio() { }

    // ---- platform up-calls found by name ----
    /**
     * The machine's network interfaces, as JSON: one entry per interface and address, IPv4 entries
     * first, each interface in the order of its index. The default lists what
     * {@link NetworkInterface} reports; a host overrides it to offer other interfaces, or calls it and
     * filters the result. Null or a text that does not parse reads as no interface. The shape:
     * <pre>{@code
     * {"list": [{"name": "eth0", "friendlyName": "eth0", "description": "", "family": 2,
     *            "address": "192.0.2.7", "available": true, "isLoopback": false,
     *            "supportsMulticast": true, "hardwareAddress": "52:54:00:12:34:56"}]}
     * }</pre>
     * {@code family} is the socket address family: 2 for IPv4, 10 for IPv6; {@code available} means up
     * and running; {@code name} is what {@code networking.defaultNic} and a group's
     * {@code interfaceName} name.
     */
    public String onPlatformGetNetworkInterfaceDeviceList() {
        List<NetworkInterface> interfaces = new ArrayList<>();
        try {
            Enumeration<NetworkInterface> all = NetworkInterface.getNetworkInterfaces();
            if (all != null) {
                interfaces = Collections.list(all);
            }
        } catch (SocketException e) {
            // No interface can be listed: the engine is told of none and says so.
        }
        interfaces.sort(Comparator.comparingInt(NetworkInterface::getIndex));
        StringBuilder json = new StringBuilder("{\"list\":[");
        int entries = 0;
        for (boolean ipv4 : new boolean[] {true, false}) {
            for (NetworkInterface ni : interfaces) {
                try {
                    for (InetAddress a : Collections.list(ni.getInetAddresses())) {
                        if ((a instanceof Inet4Address) != ipv4) {
                            continue;
                        }
                        String address = a.getHostAddress();
                        int scope = address.indexOf('%');
                        json.append(entries++ == 0 ? "" : ",")
                            .append("{\"name\":").append(jsonText(ni.getName()))
                            .append(",\"friendlyName\":").append(jsonText(ni.getDisplayName()))
                            .append(",\"description\":\"\",\"family\":").append(ipv4 ? 2 : 10)
                            .append(",\"address\":").append(jsonText(scope < 0 ? address : address.substring(0, scope)))
                            .append(",\"available\":").append(ni.isUp())
                            .append(",\"isLoopback\":").append(ni.isLoopback())
                            .append(",\"supportsMulticast\":").append(ni.supportsMulticast())
                            .append(",\"hardwareAddress\":").append(jsonText(hardwareAddress(ni.getHardwareAddress())))
                            .append('}');
                    }
                } catch (SocketException e) {
                    // An interface that went away while being listed is left out.
                }
            }
        }
        return json.append("]}").toString();
    }

    private static String hardwareAddress(byte[] mac) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; mac != null && i < mac.length; i++) {
            b.append(i > 0 ? ":" : "").append(String.format("%02x", mac[i] & 0xff));
        }
        return b.toString();
    }

    private static String jsonText(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : (s != null ? s : "").toCharArray()) {
            if (c == '"' || c == '\\') {
                b.append('\\').append(c);
            } else if (c < 0x20) {
                b.append(String.format("\\u%04x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.append('"').toString();
    }

    /** The platform's audio devices (forInput 1: microphones, 0: speakers) as a list of audio device
     *  descriptors (JSON); null reads as none. */
    public String onPlatformGetAudioDeviceList(int forInput) { return null; }
    /** Begin browsing for services of the type; report each with sonvekPlatformServiceDiscovered. */
    public void onPlatformRequestBeginServiceDiscovery(String type, int protocol) { }
    /** End browsing for services of the type. */
    public void onPlatformRequestEndServiceDiscovery(String type, int protocol) { }

    // ---- events: the engine's (shape 1) ----
    public void onEngineStarted(String eventExtraJson) { }
    public void onEngineStopped(String eventExtraJson) { }
    public void onEngineAudioDevicesRefreshed(String eventExtraJson) { }
    public void onEngineGroupByGroupPcmPowerLevels(String eventExtraJson) { }
    public void onEngineAudioDeviceEvent(String eventExtraJson) { }

    // ---- events of a group, bridge or relay link by id (shape 2) ----
    public void onGroupCreated(String id, String eventExtraJson) { }
    public void onGroupCreateFailed(String id, String eventExtraJson) { }
    public void onGroupDeleted(String id, String eventExtraJson) { }
    public void onGroupConnected(String id, String eventExtraJson) { }
    public void onGroupConnectFailed(String id, String eventExtraJson) { }
    public void onGroupDisconnected(String id, String eventExtraJson) { }
    public void onGroupJoined(String id, String eventExtraJson) { }
    public void onGroupJoinFailed(String id, String eventExtraJson) { }
    public void onGroupLeft(String id, String eventExtraJson) { }
    public void onGroupTxStarted(String id, String eventExtraJson) { }
    public void onGroupTxEnded(String id, String eventExtraJson) { }
    public void onGroupTxFailed(String id, String eventExtraJson) { }
    public void onGroupTxUsurpedByPriority(String id, String eventExtraJson) { }
    public void onGroupMaxTxTimeExceeded(String id, String eventExtraJson) { }
    public void onGroupRxStarted(String id, String eventExtraJson) { }
    public void onGroupRxEnded(String id, String eventExtraJson) { }
    public void onGroupRxMuted(String id, String eventExtraJson) { }
    public void onGroupRxUnmuted(String id, String eventExtraJson) { }
    public void onGroupTxMuted(String id, String eventExtraJson) { }
    public void onGroupTxUnmuted(String id, String eventExtraJson) { }
    public void onGroupBlobSent(String id, String eventExtraJson) { }
    public void onGroupBlobSendFailed(String id, String eventExtraJson) { }
    public void onGroupRtpSent(String id, String eventExtraJson) { }
    public void onGroupRtpSendFailed(String id, String eventExtraJson) { }
    public void onGroupRawSent(String id, String eventExtraJson) { }
    public void onGroupRawSendFailed(String id, String eventExtraJson) { }
    public void onGroupTimelineReportFailed(String id, String eventExtraJson) { }
    public void onGroupHealthReportFailed(String id, String eventExtraJson) { }
    public void onGroupStatsReportFailed(String id, String eventExtraJson) { }
    public void onGroupReconfigured(String id, String eventExtraJson) { }
    public void onGroupReconfigurationFailed(String id, String eventExtraJson) { }
    public void onBridgeCreated(String id, String eventExtraJson) { }
    public void onBridgeCreateFailed(String id, String eventExtraJson) { }
    public void onBridgeDeleted(String id, String eventExtraJson) { }
    public void onKxLeafConnecting(String id, String eventExtraJson) { }
    public void onKxLeafPausingConnectionAttempt(String id, String eventExtraJson) { }
    public void onKxLeafConnected(String id, String eventExtraJson) { }
    public void onKxLeafDisconnected(String id, String eventExtraJson) { }

    // ---- events with a document (shape 3) ----
    public void onGroupRxSpeakersChanged(String id, String json, String eventExtraJson) { }
    public void onGroupNodeDiscovered(String id, String nodeJson, String eventExtraJson) { }
    public void onGroupNodeRediscovered(String id, String nodeJson, String eventExtraJson) { }
    public void onGroupNodeUndiscovered(String id, String nodeJson, String eventExtraJson) { }
    public void onGroupAssetDiscovered(String id, String nodeJson, String eventExtraJson) { }
    public void onGroupAssetRediscovered(String id, String nodeJson, String eventExtraJson) { }
    public void onGroupAssetUndiscovered(String id, String nodeJson, String eventExtraJson) { }
    public void onGroupTimelineEventStarted(String id, String eventJson, String eventExtraJson) { }
    public void onGroupTimelineEventUpdated(String id, String eventJson, String eventExtraJson) { }
    public void onGroupTimelineEventEnded(String id, String eventJson, String eventExtraJson) { }
    public void onGroupTimelineReport(String id, String reportJson, String eventExtraJson) { }
    public void onGroupTimelineGroomed(String id, String eventListJson, String eventExtraJson) { }
    public void onGroupHealthReport(String id, String healthReportJson, String eventExtraJson) { }
    public void onGroupStatsReport(String id, String statsReportJson, String eventExtraJson) { }
    public void onGroupRxDtmf(String id, String json, String eventExtraJson) { }

    // ---- the other six (shapes 4 to 8); counts, sizes and round-trip figures are unsigned 32-bit values ----
    public void onGroupMembershipCountChanged(String id, long newCount, String eventExtraJson) { }
    public void onGroupBlobReceived(String id, String blobInfoJson, byte[] blob, long blobSize, String eventExtraJson) { }
    public void onGroupRtpReceived(String id, String rtpHeaderJson, byte[] payload, long payloadSize, String eventExtraJson) { }
    public void onGroupRawReceived(String id, byte[] raw, long rawSize, String eventExtraJson) { }
    public void onGroupRxVolumeChanged(String id, int leftLevelPerc, int rightLevelPerc, String eventExtraJson) { }
    public void onKxLeafRoundtripReport(String id, long rtMs, long rtQualityRating, String eventExtraJson) { }

    /** One datagram of an application network device. */
    public static class SonvekDatagram {
        private byte[] bytes = new byte[0];
        private int status = 0;

        public void setBytes(byte[] b) { bytes = (b != null) ? b : new byte[0]; }
        public byte[] getBytes() { return bytes; }
        /** Above 0: the object holds a received datagram; 0 or less: nothing was received. */
        public int getStatus() { return status; }
        public void setStatus(int s) { status = s; }
    }

    /** The host's audio devices of engine mode 1. */
    public static class Audio {
        public int onStartAudioRecording(String metadata) { return 0; }
        public int onStopAudioRecording(String metadata) { return 0; }
        public int onStartAudioPlayout(String metadata) { return 0; }
        public int onStopAudioPlayout(String metadata) { return 0; }
    }
}
