package com.quilmar.sonvek.engine.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;

import org.junit.jupiter.api.Test;

/**
 * The library bound to a class loader of its own goes with that loader: the VM unloads it once the
 * loader is collected, and a later loader loads it afresh. Runs in a VM of its own whose class path
 * has neither the host class nor the hosts (so that each loader defines its own); the run checks the
 * library's own log for the teardown.
 */
class LibraryUnloadTest {
    static final long WAIT_MS = 20000;

    interface Steps {
        void run(LoadedHost host) throws Exception;
    }

    static URL jar(String property) throws Exception {
        return Paths.get(System.getProperty(property)).toUri().toURL();
    }

    // Loads the library through a new loader over the host class jar and the hosts, runs the steps,
    // and lets go of everything the loader defined. The library can load only once the previous
    // loader's copy is unloaded, so the load is retried until then.
    static WeakReference<ClassLoader> inOwnLoader(String hostClassJar, Steps steps) throws Exception {
        URLClassLoader loader = new URLClassLoader(new URL[] {jar(hostClassJar), jar("sonvek.loadedHostsJar")},
                                                   LibraryUnloadTest.class.getClassLoader());
        LoadedHost host = LoadedHost.create(loader);
        long end = System.nanoTime() + WAIT_MS * 1000000L;
        while (true) {
            try {
                host.load(System.getProperty("sonvek.library"));
                break;
            } catch (UnsatisfiedLinkError stillLoadedElsewhere) {
                if (System.nanoTime() > end) throw stillLoadedElsewhere;
                System.gc();
                Thread.sleep(50);
            }
        }
        steps.run(host);
        loader.close();
        return new WeakReference<>(loader);
    }

    static void awaitCollected(WeakReference<ClassLoader> loader) throws Exception {
        long end = System.nanoTime() + WAIT_MS * 1000000L;
        while (loader.get() != null && System.nanoTime() < end) {
            System.gc();
            Thread.sleep(50);
        }
        assertNull(loader.get(), "the loader was not collected: something still holds its classes");
    }

    @Test
    void libraryGoesWithItsLoaderAndLoadsAfresh() throws Exception {
        Documents docs = new Documents();

        // A host class without one of the fixed up-calls: initialize answers -4 and keeps no
        // reference to the host, so its loader is collected.
        awaitCollected(inOwnLoader("sonvek.brokenHostClassJar", host ->
            assertEquals(-4, host.initialize(docs.policy(), Documents.IDENTITY, docs.tempStoragePath()))));

        // Loaded again (the first copy is gone): a whole life, whose shutdown releases the host.
        awaitCollected(inOwnLoader("sonvek.hostClassJar", host -> {
            assertEquals(0, host.initialize(docs.policy(), Documents.IDENTITY, docs.tempStoragePath()));
            assertEquals(0, host.start());
            assertEquals("onEngineStarted:", host.nextEvent(WAIT_MS));
            assertEquals(0, host.stop());
            assertEquals("onEngineStopped:", host.nextEvent(WAIT_MS));
            assertEquals(0, host.shutdown());
        }));

        // Loaded only: its unload writes the teardown line (a shut-down library writes nothing more).
        awaitCollected(inOwnLoader("sonvek.hostClassJar", host -> { }));

        // The last unload has run once the library loads again.
        inOwnLoader("sonvek.hostClassJar", host -> assertEquals(-2, host.start()));
    }
}
