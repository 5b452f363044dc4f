// The delivery tests' host object with every event method.
public class EventHost extends EventHostWithoutStats {
    public void onGroupStatsReport(String id, String statsReportJson, String eventExtraJson) {
        record("onGroupStatsReport", id, statsReportJson, eventExtraJson);
    }
}
