package android.media.audiofx;

// A test stand-in with the few calls of the platform's audio effect that the library makes; it
// counts what was done to it so a test can tell.
public class AudioEffect {
    public static int created = 0;
    public static int released = 0;
    public static int enableCalls = 0;
    // What setEnabled answers (0 is success).
    public static int setEnabledAnswer = 0;

    private boolean enabled;

    protected AudioEffect(boolean enabledAtCreation) {
        enabled = enabledAtCreation;
        synchronized (AudioEffect.class) { created++; }
    }

    public boolean getEnabled() { return enabled; }

    public int setEnabled(boolean on) {
        synchronized (AudioEffect.class) { enableCalls++; }
        if (setEnabledAnswer == 0) enabled = on;
        return setEnabledAnswer;
    }

    public void release() {
        synchronized (AudioEffect.class) { released++; }
    }

    public static synchronized void reset() {
        created = 0;
        released = 0;
        enableCalls = 0;
        setEnabledAnswer = 0;
    }
}
