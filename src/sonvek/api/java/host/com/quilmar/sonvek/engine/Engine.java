package com.quilmar.sonvek.engine;

/**
 * The host class of the voice engine library: its natives drive the one engine of the process, and the
 * library calls its methods back. A host application subclasses it and overrides the methods it wants;
 * each event arrives as a call of the method named after it, one at a time, in the engine's order, on
 * the library's notification thread. The names and signatures of every method here are the
 * library's contract: the native header is generated from this class, and the library looks the
 * up-calls up by exactly these names and signatures.
 */
public class Engine {
    // ---- natives: engine life ----
    public native int sonvekInitialize(String enginePolicyConfiguration, String userIdentity, String tempStoragePath);
    public native int sonvekStart();
    public native int sonvekStop();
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
    /** Fills up to len (at most 32767) samples from the engine's speaker; answers how many. */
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
    public Audio onCreateAudio(String metadata) { return null; }
    public void onDestroyAudio() { }

    // ---- platform up-calls found by name ----
    /** The host's network interfaces as a list of network interface devices (JSON); null reads as none. */
    public String onPlatformGetNetworkInterfaceDeviceList() { return null; }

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
