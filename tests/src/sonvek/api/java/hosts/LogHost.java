// A host object that records its log method's calls like its events: "onLog(level, "tag", "line")".
public class LogHost extends EventHost {
    public void onLog(int level, String tag, String line) { record("onLog", level, tag, line); }
}
