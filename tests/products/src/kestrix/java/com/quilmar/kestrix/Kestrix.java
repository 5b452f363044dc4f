package com.quilmar.kestrix;

// The Java host's view of the relay server: the two natives the library provides.
public class Kestrix {
    public native int startKestrix(String[] args);
    public native int stopKestrix();
}
