import java.util.ArrayList;
import java.util.List;

// A host object of the delivery tests: every event method but onGroupStatsReport records its call as
// one line, "name(arg, arg, ...)": texts quoted, with every character outside printable ASCII (and the
// backslash) written as its UTF-16 unit (a backslash, "u" and four hex digits); byte arrays as hex in
// brackets; numbers in decimal. An event whose id is "throw" throws after recording.
public class EventHostWithoutStats {
    private final List<String> calls = new ArrayList<>();

    public synchronized int callCount() { return calls.size(); }
    public synchronized String call(int i) { return calls.get(i); }
    public synchronized void clearCalls() { calls.clear(); }

    static String show(Object o) {
        if (o == null) return "null";
        if (o instanceof String) {
            StringBuilder b = new StringBuilder("\"");
            for (char c : ((String) o).toCharArray()) {
                if (c >= 0x20 && c < 0x7f && c != '\\') b.append(c);
                else b.append(String.format("\\u%04x", (int) c));
            }
            return b.append('"').toString();
        }
        if (o instanceof byte[]) {
            StringBuilder b = new StringBuilder("[");
            for (byte x : (byte[]) o) b.append(String.format("%02x", x & 0xff));
            return b.append(']').toString();
        }
        return String.valueOf(o);
    }

    protected void record(String name, Object... args) {
        StringBuilder b = new StringBuilder(name).append('(');
        for (int i = 0; i < args.length; i++) {
            if (i > 0) b.append(", ");
            b.append(show(args[i]));
        }
        synchronized (this) { calls.add(b.append(')').toString()); }
        if (args.length > 0 && "throw".equals(args[0])) throw new IllegalStateException("refused " + name);
    }

    public void onEngineStarted(String eventExtraJson) { record("onEngineStarted", eventExtraJson); }
    public void onEngineStopped(String eventExtraJson) { record("onEngineStopped", eventExtraJson); }
    public void onEngineAudioDevicesRefreshed(String eventExtraJson) { record("onEngineAudioDevicesRefreshed", eventExtraJson); }
    public void onEngineGroupByGroupPcmPowerLevels(String eventExtraJson) { record("onEngineGroupByGroupPcmPowerLevels", eventExtraJson); }
    public void onEngineAudioDeviceEvent(String eventExtraJson) { record("onEngineAudioDeviceEvent", eventExtraJson); }
    public void onGroupCreated(String id, String eventExtraJson) { record("onGroupCreated", id, eventExtraJson); }
    public void onGroupCreateFailed(String id, String eventExtraJson) { record("onGroupCreateFailed", id, eventExtraJson); }
    public void onGroupDeleted(String id, String eventExtraJson) { record("onGroupDeleted", id, eventExtraJson); }
    public void onGroupConnected(String id, String eventExtraJson) { record("onGroupConnected", id, eventExtraJson); }
    public void onGroupConnectFailed(String id, String eventExtraJson) { record("onGroupConnectFailed", id, eventExtraJson); }
    public void onGroupDisconnected(String id, String eventExtraJson) { record("onGroupDisconnected", id, eventExtraJson); }
    public void onGroupJoined(String id, String eventExtraJson) { record("onGroupJoined", id, eventExtraJson); }
    public void onGroupJoinFailed(String id, String eventExtraJson) { record("onGroupJoinFailed", id, eventExtraJson); }
    public void onGroupLeft(String id, String eventExtraJson) { record("onGroupLeft", id, eventExtraJson); }
    public void onGroupTxStarted(String id, String eventExtraJson) { record("onGroupTxStarted", id, eventExtraJson); }
    public void onGroupTxEnded(String id, String eventExtraJson) { record("onGroupTxEnded", id, eventExtraJson); }
    public void onGroupTxFailed(String id, String eventExtraJson) { record("onGroupTxFailed", id, eventExtraJson); }
    public void onGroupTxUsurpedByPriority(String id, String eventExtraJson) { record("onGroupTxUsurpedByPriority", id, eventExtraJson); }
    public void onGroupMaxTxTimeExceeded(String id, String eventExtraJson) { record("onGroupMaxTxTimeExceeded", id, eventExtraJson); }
    public void onGroupRxStarted(String id, String eventExtraJson) { record("onGroupRxStarted", id, eventExtraJson); }
    public void onGroupRxEnded(String id, String eventExtraJson) { record("onGroupRxEnded", id, eventExtraJson); }
    public void onGroupRxMuted(String id, String eventExtraJson) { record("onGroupRxMuted", id, eventExtraJson); }
    public void onGroupRxUnmuted(String id, String eventExtraJson) { record("onGroupRxUnmuted", id, eventExtraJson); }
    public void onGroupTxMuted(String id, String eventExtraJson) { record("onGroupTxMuted", id, eventExtraJson); }
    public void onGroupTxUnmuted(String id, String eventExtraJson) { record("onGroupTxUnmuted", id, eventExtraJson); }
    public void onGroupBlobSent(String id, String eventExtraJson) { record("onGroupBlobSent", id, eventExtraJson); }
    public void onGroupBlobSendFailed(String id, String eventExtraJson) { record("onGroupBlobSendFailed", id, eventExtraJson); }
    public void onGroupRtpSent(String id, String eventExtraJson) { record("onGroupRtpSent", id, eventExtraJson); }
    public void onGroupRtpSendFailed(String id, String eventExtraJson) { record("onGroupRtpSendFailed", id, eventExtraJson); }
    public void onGroupRawSent(String id, String eventExtraJson) { record("onGroupRawSent", id, eventExtraJson); }
    public void onGroupRawSendFailed(String id, String eventExtraJson) { record("onGroupRawSendFailed", id, eventExtraJson); }
    public void onGroupTimelineReportFailed(String id, String eventExtraJson) { record("onGroupTimelineReportFailed", id, eventExtraJson); }
    public void onGroupHealthReportFailed(String id, String eventExtraJson) { record("onGroupHealthReportFailed", id, eventExtraJson); }
    public void onGroupStatsReportFailed(String id, String eventExtraJson) { record("onGroupStatsReportFailed", id, eventExtraJson); }
    public void onGroupReconfigured(String id, String eventExtraJson) { record("onGroupReconfigured", id, eventExtraJson); }
    public void onGroupReconfigurationFailed(String id, String eventExtraJson) { record("onGroupReconfigurationFailed", id, eventExtraJson); }
    public void onBridgeCreated(String id, String eventExtraJson) { record("onBridgeCreated", id, eventExtraJson); }
    public void onBridgeCreateFailed(String id, String eventExtraJson) { record("onBridgeCreateFailed", id, eventExtraJson); }
    public void onBridgeDeleted(String id, String eventExtraJson) { record("onBridgeDeleted", id, eventExtraJson); }
    public void onKxLeafConnecting(String id, String eventExtraJson) { record("onKxLeafConnecting", id, eventExtraJson); }
    public void onKxLeafPausingConnectionAttempt(String id, String eventExtraJson) { record("onKxLeafPausingConnectionAttempt", id, eventExtraJson); }
    public void onKxLeafConnected(String id, String eventExtraJson) { record("onKxLeafConnected", id, eventExtraJson); }
    public void onKxLeafDisconnected(String id, String eventExtraJson) { record("onKxLeafDisconnected", id, eventExtraJson); }
    public void onGroupRxSpeakersChanged(String id, String json, String eventExtraJson) { record("onGroupRxSpeakersChanged", id, json, eventExtraJson); }
    public void onGroupNodeDiscovered(String id, String nodeJson, String eventExtraJson) { record("onGroupNodeDiscovered", id, nodeJson, eventExtraJson); }
    public void onGroupNodeRediscovered(String id, String nodeJson, String eventExtraJson) { record("onGroupNodeRediscovered", id, nodeJson, eventExtraJson); }
    public void onGroupNodeUndiscovered(String id, String nodeJson, String eventExtraJson) { record("onGroupNodeUndiscovered", id, nodeJson, eventExtraJson); }
    public void onGroupAssetDiscovered(String id, String nodeJson, String eventExtraJson) { record("onGroupAssetDiscovered", id, nodeJson, eventExtraJson); }
    public void onGroupAssetRediscovered(String id, String nodeJson, String eventExtraJson) { record("onGroupAssetRediscovered", id, nodeJson, eventExtraJson); }
    public void onGroupAssetUndiscovered(String id, String nodeJson, String eventExtraJson) { record("onGroupAssetUndiscovered", id, nodeJson, eventExtraJson); }
    public void onGroupTimelineEventStarted(String id, String eventJson, String eventExtraJson) { record("onGroupTimelineEventStarted", id, eventJson, eventExtraJson); }
    public void onGroupTimelineEventUpdated(String id, String eventJson, String eventExtraJson) { record("onGroupTimelineEventUpdated", id, eventJson, eventExtraJson); }
    public void onGroupTimelineEventEnded(String id, String eventJson, String eventExtraJson) { record("onGroupTimelineEventEnded", id, eventJson, eventExtraJson); }
    public void onGroupTimelineReport(String id, String reportJson, String eventExtraJson) { record("onGroupTimelineReport", id, reportJson, eventExtraJson); }
    public void onGroupTimelineGroomed(String id, String eventListJson, String eventExtraJson) { record("onGroupTimelineGroomed", id, eventListJson, eventExtraJson); }
    public void onGroupHealthReport(String id, String healthReportJson, String eventExtraJson) { record("onGroupHealthReport", id, healthReportJson, eventExtraJson); }
    public void onGroupRxDtmf(String id, String json, String eventExtraJson) { record("onGroupRxDtmf", id, json, eventExtraJson); }
    public void onGroupMembershipCountChanged(String id, long newCount, String eventExtraJson) { record("onGroupMembershipCountChanged", id, newCount, eventExtraJson); }
    public void onGroupBlobReceived(String id, String blobInfoJson, byte[] blob, long blobSize, String eventExtraJson) { record("onGroupBlobReceived", id, blobInfoJson, blob, blobSize, eventExtraJson); }
    public void onGroupRtpReceived(String id, String rtpHeaderJson, byte[] payload, long payloadSize, String eventExtraJson) { record("onGroupRtpReceived", id, rtpHeaderJson, payload, payloadSize, eventExtraJson); }
    public void onGroupRawReceived(String id, byte[] raw, long rawSize, String eventExtraJson) { record("onGroupRawReceived", id, raw, rawSize, eventExtraJson); }
    public void onGroupRxVolumeChanged(String id, int leftLevelPerc, int rightLevelPerc, String eventExtraJson) { record("onGroupRxVolumeChanged", id, leftLevelPerc, rightLevelPerc, eventExtraJson); }
    public void onKxLeafRoundtripReport(String id, long rtMs, long rtQualityRating, String eventExtraJson) { record("onKxLeafRoundtripReport", id, rtMs, rtQualityRating, eventExtraJson); }
}
