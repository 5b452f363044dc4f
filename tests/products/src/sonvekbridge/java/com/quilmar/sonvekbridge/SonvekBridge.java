package com.quilmar.sonvekbridge;

// The Java host's view of the bridge service: the four natives the library provides.
public class SonvekBridge {
    public native int startSonvekBridge(String[] args);
    public native int stopSonvekBridge();
    public native int getRunState();
    public native void registerCallback(Object callback);
}
