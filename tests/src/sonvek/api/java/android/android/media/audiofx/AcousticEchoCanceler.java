package android.media.audiofx;

// A test stand-in for the platform's echo canceller: the test chooses whether one is available and
// whether it comes enabled, and reads the session it was made for.
public class AcousticEchoCanceler extends AudioEffect {
    public static boolean available = true;
    public static boolean enabledAtCreation = false;
    public static int lastSessionId = -1;

    private AcousticEchoCanceler(boolean enabled) { super(enabled); }

    public static boolean isAvailable() { return available; }

    public static AcousticEchoCanceler create(int audioSession) {
        lastSessionId = audioSession;
        return new AcousticEchoCanceler(enabledAtCreation);
    }
}
