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
 * engine.sonvekBeginGroupTxAdvanced(groupId, "{\"alias\": \"me\"}");  // onGroupTxStarted: the microphone talks
 * ...
 * engine.sonvekEndGroupTx(groupId);            // onGroupTxEnded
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

    /** A host object; its natives need the library, which {@link #loadLibrary()} loads. */
    public Engine() { }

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
     * before it and then answers as it would after that call (a second initialize answers -3; an
     * initialize made while a shutdown runs, say from a thread that onEngineStopped woke, waits for the
     * shutdown and creates a new engine). Made on a library thread (an event method, the log method or
     * an up-call) each answers -4 at once and does nothing. While a shutdown waits for an event method,
     * the log method or an up-call that has not returned in time (that has been waiting for something
     * longer than its time-out and a fifth of a second, or running two seconds longer still), the life
     * natives waiting for that shutdown, and those made meanwhile, answer -2 at once with a warning in
     * the log: such a method may be waiting for a life native it handed to a thread of the host, which
     * is so answered, and the shutdown goes on. That answer does not mean the engine is gone: the
     * waiting method, and what the shutdown still delivers, may run after it. Other natives made while
     * a shutdown runs either finish before it deletes the engine or answer as before initialize.
     * @param enginePolicyConfiguration the engine policy (JSON)
     * @param userIdentity the user's identity (JSON), such as {@code {"userId": "me"}}
     * @param tempStoragePath a folder for the engine's temporary files
     * @return 0, or one of the result codes above
     */
    public native int sonvekInitialize(String enginePolicyConfiguration, String userIdentity, String tempStoragePath);
    /**
     * Starts the engine and waits for it; onEngineStarted follows. Not from an event method or up-call (-4).
     * Made while a shutdown runs, it waits for the shutdown and then answers -2.
     * @return 0, or -2 before initialize, after a shutdown, or at once while a shutdown waits for a method
     *         of the host that has not returned, -6 when started already, -4 on a library thread
     */
    public native int sonvekStart();
    /**
     * Queues the stop; onEngineStopped follows. Not from an event method or up-call (-4).
     * Made while a shutdown runs, it waits for the shutdown and then answers -2.
     * @return 0, or -2 before initialize, after a shutdown, or at once while a shutdown waits for a method
     *         of the host that has not returned, -5 when stopped already, -4 on a library thread
     */
    public native int sonvekStop();
    /**
     * Stops and deletes the engine, waiting for it; initialize may run again. Not from an event method or
     * up-call (-4). Made while another shutdown runs, it waits for that one.
     * @return 0: the engine and its queues are gone, and no event method or log method runs any more
     *         (what the host's methods use may be freed); -2 when there was no engine: before initialize,
     *         or once the other shutdown has taken it away (the same guarantee then holds), or at once,
     *         without that guarantee, while the other shutdown waits for a method of the host that has
     *         not returned; -4 on a library thread, where nothing is done
     */
    public native int sonvekShutdown();

    // ---- natives: queued group requests; 0 means queued, the outcome arrives as events ----
    /**
     * Creates a group from its descriptor, such as the files of {@code examples/groups}:
     * <pre>{@code
     * {"id": "talk-1", "name": "talk over multicast", "type": 1,
     *  "rx": {"address": "239.42.0.1", "port": 42000}, "tx": {"address": "239.42.0.1", "port": 42000},
     *  "txAudio": {"encoder": 1, "framingMs": 20},
     *  "audio": {"inputHardwareId": "mic", "outputHardwareId": "speaker"}}
     * }</pre>
     * {@link #onGroupCreated} follows with the group's id, or {@link #onGroupCreateFailed} whose
     * {@code {"groupCreationDetail": {"status": ...}}} says why: -1 no document, -5 not JSON, -3 the id
     * exists, -7 or -8 no microphone or speaker, -12 or -13 a hardware id the registry does not list.
     * @param jsonConfiguration the group descriptor (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekCreateGroup(String jsonConfiguration);
    /**
     * Deletes a group: {@link #onGroupLeft} (when it had been joined), {@link #onGroupDisconnected} and
     * {@link #onGroupDeleted} follow; an id that names no group yields no event.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekDeleteGroup(String id);
    /**
     * Joins a group: its links open and {@link #onGroupConnected} and {@link #onGroupJoined} follow
     * ({@link #onGroupConnectFailed} with a {@code "reason"} for a link that cannot be made);
     * {@link #onGroupJoinFailed} for an id that names no group.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekJoinGroup(String id);
    /**
     * Leaves a group, which stays created and may be joined again; {@link #onGroupLeft} follows when it had
     * been joined.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekLeaveGroup(String id);
    /**
     * Begins transmitting on an audio group with the group's own alias: from {@link #onGroupTxStarted} on,
     * what the microphone captures goes to the group, until {@link #sonvekEndGroupTx}. A transmission that
     * cannot begin is answered by {@link #onGroupTxFailed}, whose {@code {"groupTxDetail": {"status": ...}}}
     * says why: -2 not joined, -3 not connected, -6 priority too low for the talker already heard, -7 others
     * are talking on a group that is not full duplex, -9 no group of that id. To send a talker name or other
     * parameters, use {@link #sonvekBeginGroupTxAdvanced}.
     * @param id the group's id
     * @param txPriority the transmit priority; the group keeps its low 8 bits, and 0 takes the group's
     *        default
     * @param txFlags transmit flags carried to the listeners; the group keeps the low 16 bits and sets the
     *        bits 0x02, 0x10, 0x20 and 0x40 itself
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekBeginGroupTx(String id, int txPriority, int txFlags);
    /**
     * Begins transmitting on an audio group with a parameter document; what follows is as for
     * {@link #sonvekBeginGroupTx}. Every key is optional, and a key left out keeps its default:
     * <pre>{@code
     * engine.sonvekBeginGroupTxAdvanced("talk-1", "{\"alias\": \"unit-7\", \"priority\": 0, \"txId\": 42}");
     * }</pre>
     * <ul>
     * <li>{@code "alias"} (text): the talker's name the listeners see (its first 16 bytes); empty: none.</li>
     * <li>{@code "priority"} (0 to 255): 0 takes the group's default transmit priority.</li>
     * <li>{@code "flags"} (0 to 65535): transmit flags carried to the listeners, as in
     *     {@link #sonvekBeginGroupTx}.</li>
     * <li>{@code "txId"}: a transmission id carried to the listeners when not 0.</li>
     * <li>{@code "subchannelTag"}: a sub-channel tag carried when not 0.</li>
     * <li>{@code "includeNodeId"}: true carries this engine's node id with the audio.</li>
     * <li>{@code "muted"}: true begins muted (see {@link #sonvekUnmuteGroupTx}).</li>
     * <li>{@code "audioUri"}: {@code {"uri": "/path/file", "repeatCount": 0}} transmits that file instead
     *     of the microphone, repeated {@code repeatCount} more times (negative: without end).</li>
     * <li>{@code "aliasSpecializer"} and {@code "receiverRxMuteForAliasSpecializer"}: with the latter true,
     *     the alias carries the (non-zero) specializer, and listeners with that specializer mute this
     *     talker; it needs a non-empty alias.</li>
     * <li>{@code "reBegin"}: true changes the parameters of the transmission under way (status -13 when
     *     there is none); false on a group already transmitting answers {@link #onGroupTxStarted} with
     *     status -4.</li>
     * </ul>
     * @param id the group's id
     * @param jsonParams the transmit parameter document (JSON)
     * @return 0 when the request is queued (its outcome arrives as events), -4 when {@code jsonParams} is
     *         null, empty or not JSON (nothing is queued), -2 before initialize, -5 while the engine is not
     *         started
     */
    public native int sonvekBeginGroupTxAdvanced(String id, String jsonParams);
    /**
     * Ends the group's transmission: {@link #onGroupTxEnded} follows (status 2) when its start had been
     * reported; nothing follows for a group that is not transmitting or an id that names no group.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekEndGroupTx(String id);
    /**
     * Sets the receive tag of an audio group; no event follows.
     * @param id the group's id
     * @param tag the tag, an unsigned 16-bit value: {@code (short) 0xFFFF} is 65535
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekSetGroupRxTag(String id, short tag);
    /**
     * Mutes what an audio group plays; {@link #onGroupRxMuted} follows.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekMuteGroupRx(String id);
    /**
     * Lets an audio group play again; {@link #onGroupRxUnmuted} follows.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekUnmuteGroupRx(String id);
    /**
     * Mutes an audio group's transmission without ending it: the microphone's audio is dropped until
     * {@link #sonvekUnmuteGroupTx}; {@link #onGroupTxMuted} follows.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekMuteGroupTx(String id);
    /**
     * Lets an audio group's transmission carry the microphone again; {@link #onGroupTxUnmuted} follows.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekUnmuteGroupTx(String id);
    /**
     * Sets the volume at which an audio group plays; {@link #onGroupRxVolumeChanged} follows with both
     * levels.
     * @param id the group's id
     * @param left the left channel's level in percent
     * @param right the right channel's level in percent
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekSetGroupRxVolume(String id, int left, int right);
    /**
     * Replaces the group's receive rules, per talker: by alias, node id or SSRC, its volume, gain or mute.
     * A document that does not parse leaves the group without rules. No event follows.
     * <pre>{@code
     * {"rxAudio": [{"alias": "unit-7", "leftPerc": 100, "rightPerc": 100, "gainPerc": 0, "muted": false}]}
     * }</pre>
     * @param id the group's id
     * @param jsonParams the rules document (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekSetGroupRules(String id, String jsonParams);
    /**
     * Hands this node's presence descriptor to the presence groups, which announce it; no event follows.
     * @param groupId a presence group's id, or null or empty for every presence group
     * @param descriptorJson the presence descriptor (JSON)
     * @param forceBeacon 1 announces at once; any other value waits for the next announcement
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekUpdatePresenceDescriptor(String groupId, String descriptorJson, int forceBeacon);
    /**
     * Gives a group a new descriptor; {@link #onGroupReconfigured} or {@link #onGroupReconfigurationFailed}
     * follows, the latter with a {@code {"groupReconfigurationDetail": {"status": ...}}} (-6 for an id that
     * names no group).
     * @param id the group's id
     * @param jsonParams the new group descriptor (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekReconfigureGroup(String id, String jsonParams);

    // ---- natives: queued payloads, reports, bridges, timeline events, recordings, power tracking ----
    /**
     * Sends a blob (an application payload) to the group; {@link #onGroupBlobSent} or
     * {@link #onGroupBlobSendFailed} follows, nothing for an id that names no group.
     * @param id the group's id
     * @param javaBlob the bytes; the first {@code size} are sent (copied before the call returns)
     * @param size how many bytes to send, at least 1
     * @param jsonParams the blob's description (JSON, such as its payload type)
     * @return 0 once queued, -1 when {@code size} is below 1 or exceeds the array, -2 before initialize, -5
     *         when not started
     */
    public native int sonvekSendGroupBlob(String id, byte[] javaBlob, int size, String jsonParams);
    /**
     * Sends an RTP payload to the group under the RTP header the document describes;
     * {@link #onGroupRtpSent} or {@link #onGroupRtpSendFailed} follows.
     * @param id the group's id
     * @param javaPayload the bytes; the first {@code size} are sent (copied before the call returns)
     * @param size how many bytes to send, at least 1
     * @param jsonParams the RTP header (JSON)
     * @return 0 once queued, -1 when {@code size} is below 1 or exceeds the array, -2 before initialize, -5
     *         when not started
     */
    public native int sonvekSendGroupRtp(String id, byte[] javaPayload, int size, String jsonParams);
    /**
     * Sends raw bytes on the group's links as they stand; {@link #onGroupRawSent} or
     * {@link #onGroupRawSendFailed} follows.
     * @param id the group's id
     * @param javaRaw the bytes; the first {@code size} are sent (copied before the call returns)
     * @param size how many bytes to send, at least 1
     * @param jsonParams parameters of the send (JSON)
     * @return 0 once queued, -1 when {@code size} is below 1 or exceeds the array, -2 before initialize, -5
     *         when not started
     */
    public native int sonvekSendGroupRaw(String id, byte[] javaRaw, int size, String jsonParams);
    /**
     * From now on, RTP of this payload type that an audio group receives is handed to
     * {@link #onGroupRtpReceived} instead of being decoded; no event confirms it.
     * @param id the group's id
     * @param payloadId the RTP payload type, an unsigned 16-bit value
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekRegisterGroupRtpHandler(String id, short payloadId);
    /**
     * Ends {@link #sonvekRegisterGroupRtpHandler} for the payload type; no event follows.
     * @param id the group's id
     * @param payloadId the RTP payload type, an unsigned 16-bit value
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekUnregisterGroupRtpHandler(String id, short payloadId);
    /**
     * Tells the engine's discovery of a network service the host's own service discovery found (see
     * {@link #onPlatformRequestBeginServiceDiscovery}); dropped while discovery is not running.
     * @param id the service's id
     * @param infoJson the service's description (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekPlatformServiceDiscovered(String id, String infoJson);
    /**
     * Tells the engine's discovery that the host found a known service again.
     * @param id the service's id
     * @param infoJson the service's description (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekPlatformServiceRediscovered(String id, String infoJson);
    /**
     * Tells the engine's discovery that the host lost a service.
     * @param id the service's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekPlatformServiceUndiscovered(String id);
    /**
     * Asks for the events of a group's timeline; {@link #onGroupTimelineReport} or
     * {@link #onGroupTimelineReportFailed} follows.
     * @param id the group's id
     * @param queryParams the query (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekQueryGroupTimeline(String id, String queryParams);
    /**
     * Asks for a group's health report; {@link #onGroupHealthReport} or {@link #onGroupHealthReportFailed}
     * follows.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekQueryGroupHealth(String id);
    /**
     * Asks for a group's statistics; {@link #onGroupStatsReport} or {@link #onGroupStatsReportFailed}
     * follows.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekQueryGroupStats(String id);
    /**
     * Sets the mission id that groups created later carry. Accepted once initialized, started or not; the
     * requests queued after it wait until the engine has stored it. No event follows.
     * @param id the mission id; null stores the empty id
     * @return 0 when the request is queued, -2 before initialize
     */
    public native int sonvekSetMissionId(String id);
    /**
     * Creates a bridge, which carries the voice of each of its groups into the others;
     * {@link #onBridgeCreated} or {@link #onBridgeCreateFailed} follows.
     * @param jsonConfiguration the bridge descriptor (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekCreateBridge(String jsonConfiguration);
    /**
     * Deletes a bridge; {@link #onBridgeDeleted} follows, nothing for an id that names no bridge.
     * @param id the bridge's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekDeleteBridge(String id);
    /**
     * Records an application event on a group's timeline; no event follows.
     * @param id the group's id
     * @param jsonParams the event's attachment (JSON)
     * @param javaBlobData bytes recorded with the event, or null for none
     * @param blobSize how many of the bytes to record; below 1 records none
     * @return 0 when the request is queued, -1 when {@code blobSize} exceeds the array, -2 before initialize,
     *         -5 while the engine is not started
     */
    public native int sonvekAddGroupTimelineEvent(String id, String jsonParams, byte[] javaBlobData, int blobSize);
    /**
     * Updates an application event of a group's timeline; groups do not support it yet and only log it.
     * @param id the group's id
     * @param jsonParams the event's attachment (JSON)
     * @param javaBlobData bytes recorded with the event, or null for none
     * @param blobSize how many of the bytes to record; below 1 records none
     * @return 0 when the request is queued, -1 when {@code blobSize} exceeds the array, -2 before initialize,
     *         -5 while the engine is not started
     */
    public native int sonvekUpdateGroupTimelineEvent(String id, String jsonParams, byte[] javaBlobData, int blobSize);
    /**
     * Deletes an application event of a group's timeline; groups do not support it yet and only log it.
     * @param id the group's id
     * @param jsonParams the event to delete (JSON)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekDeleteGroupTimelineEvent(String id, String jsonParams);
    /**
     * Records the default microphone into a WAVE file, written when the recording ends. No event reaches
     * a Java host, whether or not it starts.
     * @param jsonParams {@code {"id": ..., "fileName": ..., "maxMs": ...}} ({@code maxMs} 60000 when not
     *        given)
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekBeginFileRecording(String jsonParams);
    /**
     * Ends a file recording and writes its file.
     * @param id the recording's {@code "id"}
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekEndFileRecording(String id);
    /**
     * Tracks the audio power of a group: while any group is tracked,
     * {@link #onEngineGroupByGroupPcmPowerLevels} reports every tracked group each 100 ms.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekBeginGroupPcmPowerTracking(String id);
    /**
     * Ends the power tracking of a group; the reports stop with the last tracked group.
     * @param id the group's id
     * @return 0 once queued, -2 before initialize, -5 when not started
     */
    public native int sonvekEndGroupPcmPowerTracking(String id);

    // ---- natives: the host's audio in engine mode 1 (samples from jsa[ofs] on; nothing moves unless started) ----
    /**
     * Hands captured samples to the engine's microphone (engine mode 1, 8000 Hz mono); never waits for
     * the engine.
     * @param jsa the samples
     * @param ofs the index of the first sample to hand over
     * @param len how many samples to hand over
     */
    public native void sonvekInternalWriteAndroidAudio(short[] jsa, int ofs, int len);
    /**
     * Fills samples from the engine's speaker (engine mode 1, 8000 Hz mono). It waits for the engine's
     * queue, so call it from the host's playout thread: made inside an up-call (such as
     * {@link Audio#onStartAudioPlayout}) or an event method it answers 0 at once, with a warning.
     * @param jsa the array to fill
     * @param ofs the index of the first sample to fill
     * @param len how many samples to fill, at most 32767
     * @return how many samples were filled; 0 while the speaker does not play
     */
    public native int sonvekInternalReadAndroidAudio(short[] jsa, int ofs, int len);

    // ---- natives: logging, watchdog, notifications and platform changes ----
    /**
     * Routes every library log line to this object's method of that name, with the signature
     * {@code (int level, String tag, String line)}, on the notification thread in order with the events;
     * the lines then go nowhere else.
     * @param methodName the method's name; null or empty turns the route off
     * @return 0
     */
    public native int sonvekSetLoggingOutputOverride(String methodName);
    /**
     * Sets the level of the lines the library logs.
     * @param level 0 fatal, 1 error, 2 warning, 3 info (the default), 4 debug
     * @return 0, or -1 for another level
     */
    public native int sonvekSetLogLevel(int level);
    /**
     * Sets a text the library adds to every line's tag, to tell several engines' lines apart.
     * @param extension the text; null or empty for none
     * @return 0
     */
    public native int sonvekSetLogTagExtension(String extension);
    /**
     * Writes the library's lines to syslog as well, or no longer.
     * @param on 1 on, any other value off
     * @return 0
     */
    public native int sonvekEnableSyslog(int on);
    /**
     * Turns the delivery of events on or off. Events queued while it is off are dropped when their turn
     * comes, with a warning naming each.
     * @param on 0 drops events; any other value delivers them (the default)
     * @return 0
     */
    public native int sonvekEnableNotifications(int on);
    /**
     * Writes a line of the host's into the library's log.
     * @param level 0 fatal .. 4 debug
     * @param tag the line's tag
     * @param message the line
     * @return 0, or -2 before initialize
     */
    public native int sonvekLogMsg(int level, String tag, String message);
    /**
     * Turns the watchdog of the engine's queues on or off.
     * @param on 0 off, any other value on
     * @return 0 when queued, -2 before initialize
     */
    public native int sonvekEnableWatchdog(int on);
    /**
     * Tells the engine of changes on the platform, as a JSON array of names such as
     * {@code ["SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE"]}: the network's going down and coming
     * back reach every relay link.
     * @param jsonChangesArray the array of change names (JSON)
     * @return 0 when queued, -2 before initialize
     */
    public native int sonvekPlatformNotifyChanges(String jsonChangesArray);

    // ---- natives: devices ----
    /**
     * Rebuilds the engine's list of audio devices; {@link #onEngineAudioDevicesRefreshed} follows with it.
     * @return 0 when queued, -2 before initialize, -5 while the engine is not started
     */
    public native int sonvekRefreshAudioDevices();
    /**
     * The engine's audio devices.
     * @return {@code {"list": [...]}} of audio device descriptors (JSON); empty when there is no engine
     */
    public native String sonvekGetAudioDevices();
    /**
     * The machine's network interfaces as the engine sees them.
     * @return {@code {"list": [...]}} in the shape of {@link #onPlatformGetNetworkInterfaceDeviceList()}
     */
    public native String sonvekGetNetworkInterfaceDevices();
    /**
     * Registers an application network device, through which groups can send and receive with the
     * {@code onPlatformAppNetworkDevice...} up-calls of this object.
     * @param jsonConfiguration the network device descriptor (JSON)
     * @return the new device id (above 0), or -2 when not initialized or the descriptor does not parse
     */
    public native int sonvekNetworkDeviceRegister(String jsonConfiguration);
    /**
     * Unregisters an application network device.
     * @param deviceId the id {@link #sonvekNetworkDeviceRegister} gave
     * @return 0, or -2 before initialize
     */
    public native int sonvekNetworkDeviceUnregister(int deviceId);

    // ---- natives: certificate store (on the calling thread; no initialize needed) ----
    /**
     * Creates an empty certificate store file and makes it the library's store.
     * @param fileName the store's file
     * @param passwordHexByteString the store's password as hex text, two digits per byte
     * @return 0, or -4
     */
    public native int sonvekCreateCertStore(String fileName, String passwordHexByteString);
    /**
     * Opens a certificate store file as the library's store; its elements then serve
     * {@code "@certstore://<id>"} references in documents.
     * @param fileName the store's file
     * @param passwordHexByteString the store's password as hex text, two digits per byte
     * @return 0, or -4
     */
    public native int sonvekOpenCertStore(String fileName, String passwordHexByteString);
    /**
     * Opens a certificate store from a whole store file held in memory; the store has no file until one is
     * created or opened.
     * @param buff the store file's bytes
     * @param size how many bytes of {@code buff} hold the store
     * @param passwordHexByteString the store's password as hex text, two digits per byte
     * @return 0, or -4 (also when {@code size} exceeds the array)
     */
    public native int sonvekSetCertStore(byte[] buff, int size, String passwordHexByteString);
    /**
     * Closes the library's certificate store.
     * @return 0, or -4
     */
    public native int sonvekCloseCertStore();
    /**
     * The library's certificate store: its file, version and elements.
     * @return the store's descriptor (JSON), or the empty text when no store is open
     */
    public native String sonvekGetCertStoreDescriptor();
    /**
     * Reads the descriptor of a certificate store file without opening it as the library's store.
     * @param fileName the store's file
     * @param passwordHexByteString the store's password as hex text, two digits per byte
     * @return the store's descriptor (JSON), or the empty text
     */
    public native String sonvekQueryCertStoreContents(String fileName, String passwordHexByteString);
    /**
     * Sets the tags of an element of the library's store.
     * @param id the element's id
     * @param tags the tags
     * @return 0, or -4
     */
    public native int sonvekSetCertStoreCertificateTags(String id, String tags);
    /**
     * Adds (or replaces) an element of the library's store from PEM text.
     * @param id the element's id
     * @param certificatePem the certificate (PEM)
     * @param privateKeyPem its private key (PEM), or empty for none
     * @param tags the element's tags
     * @return 0, or -4
     */
    public native int sonvekSetCertStoreCertificatePem(String id, String certificatePem, String privateKeyPem, String tags);
    /**
     * Adds (or replaces) an element of the library's store from a PKCS#12 file. Note the order: the byte
     * count comes before the array.
     * @param id the element's id
     * @param size how many bytes of {@code data} hold the PKCS#12 file
     * @param data the PKCS#12 file's bytes
     * @param password the PKCS#12 password, as plain text
     * @param tags the element's tags
     * @return 0, or -4 (also when {@code size} exceeds the array)
     */
    public native int sonvekSetCertStoreCertificateP12(String id, int size, byte[] data, String password, String tags);
    /**
     * Deletes an element of the library's store.
     * @param id the element's id
     * @return 0, or -4
     */
    public native int sonvekDeleteCertStoreCertificate(String id);
    /**
     * The certificate of an element of the library's store.
     * @param id the element's id
     * @return the certificate (PEM), or the empty text
     */
    public native String sonvekGetCertStoreCertificatePem(String id);
    /**
     * Copies an element of another certificate store file into the library's store.
     * @param id the new element's id
     * @param srcId the element's id in the other store
     * @param srcFileName the other store's file
     * @param srcPasswordHexByteString the other store's password as hex text, two digits per byte
     * @param tags the new element's tags
     * @return 0, or -4
     */
    public native int sonvekImportCertStoreElementFromCertStore(String id, String srcId, String srcFileName,
                                                               String srcPasswordHexByteString, String tags);
    /**
     * Describes every certificate of a PEM text.
     * @param pem one or more certificates (PEM)
     * @return a JSON array of certificate descriptors (subject, issuer, validity, fingerprint, ...)
     */
    public native String sonvekGetArrayOfCertificateDescriptorsFromPem(String pem);
    /**
     * Describes a certificate.
     * @param pem the certificate (PEM)
     * @return its certificate descriptor (JSON), or the empty text
     */
    public native String sonvekGetCertificateDescriptorFromPem(String pem);

    // ---- natives: cryptography, signatures, recordings, FIPS and missions ----
    /**
     * Encrypts bytes under a password: a random 16-byte IV, then AES-256-CBC under a key derived from
     * the password.
     * @param src the plaintext
     * @param size how many bytes of {@code src} to encrypt
     * @param dst receives the result; it must hold {@code 16 + 16 * (size / 16 + 1)} bytes
     * @param passwordHexByteString the password as hex text, two digits per byte
     * @return how many bytes were written to {@code dst}, or -4
     */
    public native int sonvekEncrypt(byte[] src, int size, byte[] dst, String passwordHexByteString);
    /**
     * Decrypts what {@link #sonvekEncrypt} made. There is no integrity check: a wrong password usually, not
     * always, answers -4.
     * @param src the encrypted bytes
     * @param size how many bytes of {@code src} to decrypt
     * @param dst receives the plaintext; it must hold {@code size} bytes
     * @param passwordHexByteString the password as hex text, two digits per byte
     * @return the plaintext's length, or -4
     */
    public native int sonvekDecrypt(byte[] src, int size, byte[] dst, String passwordHexByteString);
    /**
     * The engine library's version.
     * @return three numbers separated by dots
     */
    public native String sonvekGetVersion();
    /**
     * A report of the machine's hardware; this platform has none to give.
     * @return the empty text
     */
    public native String sonvekGetHardwareReport();
    /**
     * Takes the FIPS settings; with {@code "enabled"} true loads the FIPS provider from {@code "path"} (one
     * attempt per process).
     * @param json {@code {"enabled": ..., "path": ...}}
     * @return 0, -1 for a document that does not parse, -4 when the provider cannot be loaded
     */
    public native int sonvekSetFipsCrypto(String json);
    /**
     * Whether the FIPS provider is in use.
     * @return 1 when it is, else 0
     */
    public native int sonvekIsCryptoFipsValidated();
    /**
     * Signs bytes with a certificate's private key.
     * @param block the bytes to sign
     * @param size how many bytes of {@code block} to sign
     * @param securityCertificateJson {@code {"certificate": ..., "key": ...}}: PEM text or references to a
     *        file or a store element
     * @return {@code {"certificate": ..., "signature": ...}} (the signature as upper-case hex of a SHA-256
     *         signature), or the empty text
     */
    public native String sonvekGenerateSignature(byte[] block, int size, String securityCertificateJson);
    /**
     * Checks a signature that {@link #sonvekGenerateSignature} made. Only the certificate's key is proven:
     * the certificate is not checked against any trust store.
     * @param block the signed bytes
     * @param size how many bytes of {@code block} were signed
     * @param secureSignatureJson {@code {"certificate": ..., "signature": ...}}
     * @return 0 when the signature is valid, -4 when not, -1 when the document or its certificate cannot be
     *         read (or {@code size} exceeds the array)
     */
    public native int sonvekVerifySignature(byte[] block, int size, String secureSignatureJson);
    /**
     * Checks the signature of a signed WAVE file against the certificate it carries. Only the certificate's
     * key is proven: the certificate is not checked against any trust store.
     * @param fn the file
     * @return 0 when the signature checks out, else -4
     */
    public native int sonvekVerifyRiff(String fn);
    /**
     * Describes a WAVE file: channels, sample count, metadata, certificate, signature and whether it
     * verifies.
     * @param fn the file
     * @return the file's descriptor (JSON), with {@code "verified"} false for a missing or unreadable file
     */
    public native String sonvekGetRiffDescriptor(String fn);
    /**
     * Makes a mission from a key phrase, signed with the engine policy's certificate and key. Between
     * initialize and shutdown only; it waits for the requests queued before it.
     * @param keyPhrase the phrase the mission's groups are derived from
     * @param audioGroupCount how many audio groups the mission holds
     * @param kestrixHost the address of the relay server the mission's groups use
     * @param missionName the mission's name
     * @return the mission (JSON), or the empty text
     */
    public native String sonvekGenerateMission(String keyPhrase, int audioGroupCount, String kestrixHost, String missionName);
    /**
     * As {@link #sonvekGenerateMission}, signed by an element of a certificate store file.
     * @param keyPhrase the phrase the mission's groups are derived from
     * @param audioGroupCount how many audio groups the mission holds
     * @param kestrixHost the address of the relay server the mission's groups use
     * @param missionName the mission's name
     * @param certStoreFn the store's file
     * @param certStorePasswordHexByteString the store's password as hex text, two digits per byte
     * @param certStoreElement the signing element's id; empty takes the element tagged {@code -enginedefault}
     * @return the mission (JSON), or the empty text
     */
    public native String sonvekGenerateMissionUsingCertStore(String keyPhrase, int audioGroupCount, String kestrixHost,
                                                             String missionName, String certStoreFn,
                                                             String certStorePasswordHexByteString,
                                                             String certStoreElement);

    // ---- fixed up-calls: application network devices and trusted roots ----
    /**
     * Up-call of an application network device: a new datagram object for one send.
     * @return a datagram object; null sends nothing
     */
    public SonvekDatagram onPlatformAllocateDatagram() { return new SonvekDatagram(); }
    /**
     * Up-call of an application network device: open it.
     * @param deviceId the device's id
     * @param metadata {@code "{}"}
     * @return 0 when the device is open; anything else makes the engine give the transport up (the
     *         default: -1)
     */
    public int onPlatformAppNetworkDeviceStart(int deviceId, String metadata) { return -1; }
    /**
     * Up-call of an application network device: close it.
     * @param deviceId the device's id
     * @param metadata {@code "{}"}
     * @return anything; the engine does not use it
     */
    public int onPlatformAppNetworkDeviceStop(int deviceId, String metadata) { return 0; }
    /**
     * Up-call of an application network device: wait at most {@code timeoutMs} for one datagram. Called
     * on the engine's transport reader thread.
     * @param deviceId the device's id
     * @param timeoutMs how long to wait, in milliseconds
     * @param metadata {@code "{}"}
     * @return the datagram with its bytes and a status above 0, or null or a status of 0 or less when none
     *         came
     */
    public SonvekDatagram onPlatformAppNetworkDeviceRecvSonvekDatagram(int deviceId, int timeoutMs, String metadata) { return null; }
    /**
     * Up-call of an application network device: send one datagram's bytes.
     * @param deviceId the device's id
     * @param datagram the datagram, made by {@link #onPlatformAllocateDatagram()}
     * @param timeoutMs how long the send may take, in milliseconds
     * @param metadata {@code "{}"}
     * @return anything; the engine does not use it
     */
    public int onPlatformAppNetworkDeviceSendSonvekDatagram(int deviceId, SonvekDatagram datagram, int timeoutMs, String metadata) { return -1; }
    /**
     * Up-call: the platform's trusted root certificates, which the engine adds to those it checks servers
     * against.
     * @return one PEM certificate per element (none by default)
     */
    public String[] onPlatformGetTrustedRootCertificates() { return new String[0]; }

    // ---- fixed up-calls: Android audio ----
    /**
     * Up-call of engine mode 0 at the engine's start: prepare the device's audio.
     * @param metadata the empty text
     * @return anything; the engine does not use it
     */
    public int setupAndroidAudio(String metadata) { return 0; }
    /**
     * Up-call of engine mode 0 at the engine's stop: undo {@link #setupAndroidAudio}.
     * @param metadata the empty text
     * @return anything; the engine does not use it
     */
    public int cleanupAndroidAudio(String metadata) { return 0; }
    /**
     * Up-call of engine mode 0: the Android audio session id the engine's own streams use, when the policy
     * names none.
     * @return the session id
     */
    public int getAndroidAudioSessionId() { return 0; }
    /**
     * Up-call of engine mode 1 at the engine's start: the host's audio object, whose methods then say
     * when the engine's microphone records and its speaker plays. Null (the default) leaves the host
     * without those calls; the two audio natives work all the same.
     * @param metadata the empty text
     * @return the host's audio object, or null
     */
    public Audio onCreateAudio(String metadata) { return null; }
    /** Up-call of engine mode 1 at the engine's stop: tear down what {@link #onCreateAudio} made. */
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
     * @return the interface list (JSON)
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
                        // Built whole before it joins the list: a question about the interface that
                        // fails part way must not leave half an entry, which would spoil the list.
                        StringBuilder entry = new StringBuilder()
                            .append("{\"name\":").append(jsonText(ni.getName()))
                            .append(",\"friendlyName\":").append(jsonText(ni.getDisplayName()))
                            .append(",\"description\":\"\",\"family\":").append(ipv4 ? 2 : 10)
                            .append(",\"address\":").append(jsonText(scope < 0 ? address : address.substring(0, scope)))
                            .append(",\"available\":").append(ni.isUp())
                            .append(",\"isLoopback\":").append(ni.isLoopback())
                            .append(",\"supportsMulticast\":").append(ni.supportsMulticast())
                            .append(",\"hardwareAddress\":").append(jsonText(hardwareAddress(ni.getHardwareAddress())))
                            .append('}');
                        json.append(entries++ == 0 ? "" : ",").append(entry);
                    }
                } catch (SocketException e) {
                    // An interface that went away while being listed, or that this thread cannot ask
                    // about (Java finds IPv6 interfaces in the process's namespace, not the thread's),
                    // is left out.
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

    /**
     * Up-call: the platform's audio devices, for a policy without {@code audio.registry}.
     * @param forInput 1 for microphones, 0 for speakers
     * @return {@code {"list": [...]}} of audio device descriptors (JSON); null reads as none
     */
    public String onPlatformGetAudioDeviceList(int forInput) { return null; }
    /**
     * Up-call: begin browsing for network services of the type, and report each with
     * {@link #sonvekPlatformServiceDiscovered}.
     * @param type the service type
     * @param protocol always 1
     */
    public void onPlatformRequestBeginServiceDiscovery(String type, int protocol) { }
    /**
     * Up-call: end browsing for services of the type.
     * @param type the service type
     * @param protocol always 1
     */
    public void onPlatformRequestEndServiceDiscovery(String type, int protocol) { }

    // ---- events: the engine's (shape 1) ----
    /**
     * The engine has started ({@link #sonvekStart}).
     * @param eventExtraJson empty
     */
    public void onEngineStarted(String eventExtraJson) { }
    /**
     * The engine has stopped ({@link #sonvekStop}); its groups are gone.
     * @param eventExtraJson empty
     */
    public void onEngineStopped(String eventExtraJson) { }
    /**
     * The engine's audio device list after {@link #sonvekRefreshAudioDevices}.
     * @param eventExtraJson {@code {"list": [...]}} of audio device descriptors
     */
    public void onEngineAudioDevicesRefreshed(String eventExtraJson) { }
    /**
     * The audio power of the tracked groups, every 100 ms while any is tracked
     * ({@link #sonvekBeginGroupPcmPowerTracking}).
     * @param eventExtraJson {@code [{"id": ..., "in": ..., "out": ...}]}, one entry per tracked group
     */
    public void onEngineGroupByGroupPcmPowerLevels(String eventExtraJson) { }
    /**
     * An application audio device reported a change.
     * @param eventExtraJson the device's report
     */
    public void onEngineAudioDeviceEvent(String eventExtraJson) { }

    // ---- events of a group, bridge or relay link by id (shape 2) ----
    /**
     * The group is created ({@link #sonvekCreateGroup}).
     * @param id the group's id
     * @param eventExtraJson {@code {"groupCreationDetail": {...}}} with status 1
     */
    public void onGroupCreated(String id, String eventExtraJson) { }
    /**
     * The group was not created ({@link #sonvekCreateGroup}).
     * @param id the group's id (empty when the descriptor had none)
     * @param eventExtraJson {@code {"groupCreationDetail": {"status": ...}}}: -1 no document, -5 not JSON, -3
     *        the id exists, -7 or -8 no microphone or speaker, -12 or -13 a hardware id the registry does not
     *        list
     */
    public void onGroupCreateFailed(String id, String eventExtraJson) { }
    /**
     * The group is deleted.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupDeleted(String id, String eventExtraJson) { }
    /**
     * One of the group's links is up (multicast, or through a relay).
     * @param id the group's id
     * @param eventExtraJson {@code {"groupConnectionDetail": {...}}}: {@code "connectionType"} 1 direct
     *        (multicast or unicast), 2 through a relay, whose address is the {@code "peer"}
     */
    public void onGroupConnected(String id, String eventExtraJson) { }
    /**
     * A link of the group could not be made.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupConnectionDetail": {...}}} whose {@code "reason"} says why
     */
    public void onGroupConnectFailed(String id, String eventExtraJson) { }
    /**
     * A link of the group went down, or the group was deleted.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupConnectionDetail": {...}}} with the {@code "reason"}; empty when
     *        the group was deleted
     */
    public void onGroupDisconnected(String id, String eventExtraJson) { }
    /**
     * The group is joined ({@link #sonvekJoinGroup}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupJoined(String id, String eventExtraJson) { }
    /**
     * No group of that id to join.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupJoinFailed(String id, String eventExtraJson) { }
    /**
     * The group is left ({@link #sonvekLeaveGroup}, or its deletion).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupLeft(String id, String eventExtraJson) { }
    /**
     * The transmission has begun: the microphone's audio now goes to the group.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupTxDetail": {"status": 1, "localPriority": ..., "txId": ...}}}
     *        (status -4 when it was under way already)
     */
    public void onGroupTxStarted(String id, String eventExtraJson) { }
    /**
     * The transmission has ended.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupTxDetail": {"status": 2, ...}}}
     */
    public void onGroupTxEnded(String id, String eventExtraJson) { }
    /**
     * The transmission did not begin, or ended with a failure.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupTxDetail": {"status": ...}}}: -1 not an audio group, -2 not joined,
     *        -3 not connected, -5 invalid parameters, -6 priority too low ({@code "remotePriority"}), -7
     *        others are talking ({@code "nonFdxMsHangRemaining"}), -8 no microphone or audio file, -9 no
     *        group of that id, -11 a bridged group not in multistream mode, -13 a re-begin without a
     *        transmission
     */
    public void onGroupTxFailed(String id, String eventExtraJson) { }
    /**
     * A talker of higher priority took the group over: this transmission has ended.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupTxDetail": {"status": -6, "remotePriority": ...}}}
     */
    public void onGroupTxUsurpedByPriority(String id, String eventExtraJson) { }
    /**
     * The transmission reached the group's maximum transmit time; the engine ends it.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupMaxTxTimeExceeded(String id, String eventExtraJson) { }
    /**
     * The group has begun playing received audio.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRxStarted(String id, String eventExtraJson) { }
    /**
     * The group's received audio has ended.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRxEnded(String id, String eventExtraJson) { }
    /**
     * The group's received audio is muted ({@link #sonvekMuteGroupRx}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRxMuted(String id, String eventExtraJson) { }
    /**
     * The group's received audio plays again ({@link #sonvekUnmuteGroupRx}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRxUnmuted(String id, String eventExtraJson) { }
    /**
     * The group's transmission is muted.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupTxMuted(String id, String eventExtraJson) { }
    /**
     * The group's transmission carries audio again.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupTxUnmuted(String id, String eventExtraJson) { }
    /**
     * A blob was sent ({@link #sonvekSendGroupBlob}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupBlobSent(String id, String eventExtraJson) { }
    /**
     * A blob could not be sent.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupBlobSendFailed(String id, String eventExtraJson) { }
    /**
     * An RTP payload was sent ({@link #sonvekSendGroupRtp}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRtpSent(String id, String eventExtraJson) { }
    /**
     * An RTP payload could not be sent.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRtpSendFailed(String id, String eventExtraJson) { }
    /**
     * Raw bytes were sent ({@link #sonvekSendGroupRaw}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRawSent(String id, String eventExtraJson) { }
    /**
     * Raw bytes could not be sent.
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupRawSendFailed(String id, String eventExtraJson) { }
    /**
     * A timeline query could not be answered ({@link #sonvekQueryGroupTimeline}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupTimelineReportFailed(String id, String eventExtraJson) { }
    /**
     * No health report: no group of that id ({@link #sonvekQueryGroupHealth}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupHealthReportFailed(String id, String eventExtraJson) { }
    /**
     * No statistics: no group of that id ({@link #sonvekQueryGroupStats}).
     * @param id the group's id
     * @param eventExtraJson empty
     */
    public void onGroupStatsReportFailed(String id, String eventExtraJson) { }
    /**
     * The group took its new descriptor ({@link #sonvekReconfigureGroup}).
     * @param id the group's id
     * @param eventExtraJson {@code {"groupReconfigurationDetail": {...}}}
     */
    public void onGroupReconfigured(String id, String eventExtraJson) { }
    /**
     * The group did not take its new descriptor.
     * @param id the group's id
     * @param eventExtraJson {@code {"groupReconfigurationDetail": {"status": ...}}} (-3 not JSON, -6 no group
     *        of that id)
     */
    public void onGroupReconfigurationFailed(String id, String eventExtraJson) { }
    /**
     * The bridge is created ({@link #sonvekCreateBridge}).
     * @param id the bridge's id
     * @param eventExtraJson {@code {"bridgeCreationDetail": {...}}}
     */
    public void onBridgeCreated(String id, String eventExtraJson) { }
    /**
     * The bridge was not created.
     * @param id the bridge's id
     * @param eventExtraJson {@code {"bridgeCreationDetail": {"status": ...}}}
     */
    public void onBridgeCreateFailed(String id, String eventExtraJson) { }
    /**
     * The bridge is deleted ({@link #sonvekDeleteBridge}).
     * @param id the bridge's id
     * @param eventExtraJson empty
     */
    public void onBridgeDeleted(String id, String eventExtraJson) { }
    /**
     * A link to a relay server (which groups with that relay share) is being opened.
     * @param id the relay link's id
     * @param eventExtraJson {@code {"kestrixConnectionDetail": {"host": ..., "port": ..., "protocol": ...}}}
     */
    public void onKxLeafConnecting(String id, String eventExtraJson) { }
    /**
     * The relay link waits before its next attempt.
     * @param id the relay link's id
     * @param eventExtraJson the {@code "kestrixConnectionDetail"} with {@code "msToNextConnectionAttempt"}
     *        and the {@code "reason"} (see {@link #onKxLeafDisconnected})
     */
    public void onKxLeafPausingConnectionAttempt(String id, String eventExtraJson) { }
    /**
     * The relay link is up.
     * @param id the relay link's id
     * @param eventExtraJson the {@code "kestrixConnectionDetail"} with {@code "connectMs"}, how long the TCP
     *        connect took
     */
    public void onKxLeafConnected(String id, String eventExtraJson) { }
    /**
     * An attempt of the relay link failed, or the link went down.
     * @param id the relay link's id
     * @param eventExtraJson the {@code "kestrixConnectionDetail"} with a {@code "reason"}: 1 no network, 2
     *        pausing before the next attempt, 3 the link was stopped or ended, 4 the relay's name did not
     *        resolve, 5 the TCP connect timed out, 6 the TCP connect failed, 7 the TLS set-up failed (a
     *        certificate refused on either side)
     */
    public void onKxLeafDisconnected(String id, String eventExtraJson) { }

    // ---- events with a document (shape 3) ----
    /**
     * The talkers the group hears changed.
     * @param id the group's id
     * @param json {@code {"list": [...]}} of talkers, each with its {@code "alias"} and {@code "nodeId"};
     *        empty when no one talks
     * @param eventExtraJson empty
     */
    public void onGroupRxSpeakersChanged(String id, String json, String eventExtraJson) { }
    /**
     * A node announced its presence in the presence group.
     * @param id the group's id
     * @param nodeJson the node's presence descriptor
     * @param eventExtraJson empty
     */
    public void onGroupNodeDiscovered(String id, String nodeJson, String eventExtraJson) { }
    /**
     * A known node announced its presence again.
     * @param id the group's id
     * @param nodeJson the node's presence descriptor
     * @param eventExtraJson empty
     */
    public void onGroupNodeRediscovered(String id, String nodeJson, String eventExtraJson) { }
    /**
     * A node's presence ended.
     * @param id the group's id
     * @param nodeJson the node's presence descriptor
     * @param eventExtraJson empty
     */
    public void onGroupNodeUndiscovered(String id, String nodeJson, String eventExtraJson) { }
    /**
     * Discovery found an asset (such as a talk group).
     * @param id the group's id
     * @param nodeJson the asset's description
     * @param eventExtraJson empty
     */
    public void onGroupAssetDiscovered(String id, String nodeJson, String eventExtraJson) { }
    /**
     * Discovery found a known asset again.
     * @param id the group's id
     * @param nodeJson the asset's description
     * @param eventExtraJson empty
     */
    public void onGroupAssetRediscovered(String id, String nodeJson, String eventExtraJson) { }
    /**
     * Discovery lost an asset.
     * @param id the group's id
     * @param nodeJson the asset's description
     * @param eventExtraJson empty
     */
    public void onGroupAssetUndiscovered(String id, String nodeJson, String eventExtraJson) { }
    /**
     * A timeline event of the group began (a transmission sent or received).
     * @param id the group's id
     * @param eventJson the timeline event
     * @param eventExtraJson empty
     */
    public void onGroupTimelineEventStarted(String id, String eventJson, String eventExtraJson) { }
    /**
     * A timeline event of the group changed.
     * @param id the group's id
     * @param eventJson the timeline event
     * @param eventExtraJson empty
     */
    public void onGroupTimelineEventUpdated(String id, String eventJson, String eventExtraJson) { }
    /**
     * A timeline event of the group ended.
     * @param id the group's id
     * @param eventJson the timeline event
     * @param eventExtraJson empty
     */
    public void onGroupTimelineEventEnded(String id, String eventJson, String eventExtraJson) { }
    /**
     * The answer to {@link #sonvekQueryGroupTimeline}.
     * @param id the group's id
     * @param reportJson the events found
     * @param eventExtraJson empty
     */
    public void onGroupTimelineReport(String id, String reportJson, String eventExtraJson) { }
    /**
     * Timeline events of the group were removed by its grooming (age, count or disk space).
     * @param id the group's id
     * @param eventListJson the removed events
     * @param eventExtraJson empty
     */
    public void onGroupTimelineGroomed(String id, String eventListJson, String eventExtraJson) { }
    /**
     * The answer to {@link #sonvekQueryGroupHealth}.
     * @param id the group's id
     * @param healthReportJson the group's health report
     * @param eventExtraJson empty
     */
    public void onGroupHealthReport(String id, String healthReportJson, String eventExtraJson) { }
    /**
     * The answer to {@link #sonvekQueryGroupStats}.
     * @param id the group's id
     * @param statsReportJson the group's statistics
     * @param eventExtraJson empty
     */
    public void onGroupStatsReport(String id, String statsReportJson, String eventExtraJson) { }
    /**
     * The group received DTMF (RFC 4733) events.
     * @param id the group's id
     * @param json the events received
     * @param eventExtraJson empty
     */
    public void onGroupRxDtmf(String id, String json, String eventExtraJson) { }

    // ---- the other six (shapes 4 to 8); counts, sizes and round-trip figures are unsigned 32-bit values ----
    /**
     * The count of the group's members changed; the engine does not raise it yet.
     * @param id the group's id
     * @param newCount the new count (an unsigned 32-bit value)
     * @param eventExtraJson empty
     */
    public void onGroupMembershipCountChanged(String id, long newCount, String eventExtraJson) { }
    /**
     * The group received a blob (an application payload; see {@link #sonvekSendGroupBlob}).
     * @param id the group's id
     * @param blobInfoJson the blob's description (JSON): its payload type, size and sender
     * @param blob the blob's bytes
     * @param blobSize how many bytes (an unsigned 32-bit value)
     * @param eventExtraJson empty
     */
    public void onGroupBlobReceived(String id, String blobInfoJson, byte[] blob, long blobSize, String eventExtraJson) { }
    /**
     * The group received RTP of a payload type a handler was registered for
     * ({@link #sonvekRegisterGroupRtpHandler}).
     * @param id the group's id
     * @param rtpHeaderJson the packet's RTP header (JSON)
     * @param payload the payload's bytes
     * @param payloadSize how many bytes (an unsigned 32-bit value)
     * @param eventExtraJson empty
     */
    public void onGroupRtpReceived(String id, String rtpHeaderJson, byte[] payload, long payloadSize, String eventExtraJson) { }
    /**
     * The group received raw bytes ({@link #sonvekSendGroupRaw}).
     * @param id the group's id
     * @param raw the bytes
     * @param rawSize how many bytes (an unsigned 32-bit value)
     * @param eventExtraJson empty
     */
    public void onGroupRawReceived(String id, byte[] raw, long rawSize, String eventExtraJson) { }
    /**
     * The group's playing volume changed ({@link #sonvekSetGroupRxVolume}).
     * @param id the group's id
     * @param leftLevelPerc the left level in percent
     * @param rightLevelPerc the right level in percent
     * @param eventExtraJson empty
     */
    public void onGroupRxVolumeChanged(String id, int leftLevelPerc, int rightLevelPerc, String eventExtraJson) { }
    /**
     * The relay link measured its round trip to the relay server.
     * @param id the relay link's id
     * @param rtMs the round trip in milliseconds (an unsigned 32-bit value)
     * @param rtQualityRating its rating, from 100 (best) down to 1
     * @param eventExtraJson empty
     */
    public void onKxLeafRoundtripReport(String id, long rtMs, long rtQualityRating, String eventExtraJson) { }

    /** One datagram of an application network device. */
    public static class SonvekDatagram {
        private byte[] bytes = new byte[0];
        private int status = 0;

        /** An empty datagram: no bytes, status 0. */
        public SonvekDatagram() { }

        /**
         * Sets the datagram's bytes.
         * @param b the bytes; null holds none
         */
        public void setBytes(byte[] b) { bytes = (b != null) ? b : new byte[0]; }
        /**
         * The datagram's bytes.
         * @return the bytes, never null
         */
        public byte[] getBytes() { return bytes; }
        /**
         * The datagram's status: above 0, the object holds a received datagram; 0 or less, nothing was
         * received.
         * @return the status
         */
        public int getStatus() { return status; }
        /**
         * Sets the datagram's status (see {@link #getStatus()}).
         * @param s the status
         */
        public void setStatus(int s) { status = s; }
    }

    /** The host's audio devices of engine mode 1. */
    public static class Audio {
        /** Audio calls that do nothing; a host overrides those it needs. */
        public Audio() { }
        /**
         * The engine's microphone starts: capture, and hand the samples to
         * {@link Engine#sonvekInternalWriteAndroidAudio}.
         * @param metadata what the engine says of the stream (JSON)
         * @return anything; the engine does not use it
         */
        public int onStartAudioRecording(String metadata) { return 0; }
        /**
         * The engine's microphone stops: end the capture.
         * @param metadata what the engine says of the stream (JSON)
         * @return anything; the engine does not use it
         */
        public int onStopAudioRecording(String metadata) { return 0; }
        /**
         * The engine's speaker starts: play what {@link Engine#sonvekInternalReadAndroidAudio} gives, from a
         * thread of the host's.
         * @param metadata what the engine says of the stream (JSON)
         * @return anything; the engine does not use it
         */
        public int onStartAudioPlayout(String metadata) { return 0; }
        /**
         * The engine's speaker stops: end the playout.
         * @param metadata what the engine says of the stream (JSON)
         * @return anything; the engine does not use it
         */
        public int onStopAudioPlayout(String metadata) { return 0; }
    }
}
