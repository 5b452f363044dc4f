package com.quilmar.sonvek.engine.test;

/**
 * What the tests ask of a host engine object, whichever class loader defined its class: the test
 * classes see only this interface, so a host (and the library bound to its loader) can go with its
 * loader.
 */
public interface LoadedHost {
    String IMPLEMENTATION = "com.quilmar.sonvek.engine.test.loaded.LifeHost";

    /** Loads the engine library for the class loader of the host's class. */
    void load(String libraryPath);

    int initialize(String policy, String identity, String tempStoragePath);
    int start();
    int stop();
    int shutdown();

    /** The next engine event, "name:eventExtraJson", or null when none comes within the time. */
    String nextEvent(long timeoutMs) throws InterruptedException;

    /** A new host of the implementation class as the given loader defines it. */
    static LoadedHost create(ClassLoader loader) throws ReflectiveOperationException {
        return (LoadedHost) Class.forName(IMPLEMENTATION, true, loader).getDeclaredConstructor().newInstance();
    }
}
