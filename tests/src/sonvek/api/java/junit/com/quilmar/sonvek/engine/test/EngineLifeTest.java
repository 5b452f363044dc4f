package com.quilmar.sonvek.engine.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The engine's life through the natives of the host class, as a host application drives it. */
class EngineLifeTest {
    static final int OK = 0, NOT_INITIALIZED = -2, ALREADY_INITIALIZED = -3, NOT_STARTED = -5, ALREADY_STARTED = -6;
    static final long EVENT_WAIT_MS = 30000;

    static LoadedHost host;
    final Documents docs = new Documents();

    EngineLifeTest() throws Exception {
    }

    @BeforeAll
    static void loadLibrary() throws Exception {
        host = LoadedHost.create(EngineLifeTest.class.getClassLoader());
        host.load(System.getProperty("sonvek.library"));
    }

    @AfterEach
    void nothingLeftRunning() throws Exception {
        host.shutdown();
        assertNull(host.nextEvent(0), "an event nobody waited for");
    }

    // Every answer of the state table, three times over: the library starts each cycle afresh.
    @Test
    void lifeAnswersAsTheStateTableSays() throws Exception {
        assertEquals(NOT_INITIALIZED, host.start());
        assertEquals(NOT_INITIALIZED, host.stop());
        assertEquals(NOT_INITIALIZED, host.shutdown());
        for (int cycle = 0; cycle < 3; cycle++) {
            assertEquals(OK, host.initialize(docs.policy(), Documents.IDENTITY, docs.tempStoragePath()), "cycle " + cycle);
            assertEquals(ALREADY_INITIALIZED, host.initialize(docs.policy(), Documents.IDENTITY, docs.tempStoragePath()));
            assertEquals(NOT_STARTED, host.stop());
            assertEquals(OK, host.start());
            assertEquals("onEngineStarted:", host.nextEvent(EVENT_WAIT_MS));
            assertEquals(ALREADY_STARTED, host.start());
            assertEquals(OK, host.stop());
            assertEquals("onEngineStopped:", host.nextEvent(EVENT_WAIT_MS));
            assertEquals(NOT_STARTED, host.stop());
            assertEquals(OK, host.shutdown());
            assertEquals(NOT_INITIALIZED, host.shutdown());
            assertEquals(NOT_INITIALIZED, host.start());
            assertEquals(NOT_INITIALIZED, host.stop());
        }
    }

    // A start while the engine is stopping is accepted and runs after the stop: the host hears the
    // stop first, then the start, and the engine ends started.
    @Test
    void startWhileStoppingRunsAfterTheStop() throws Exception {
        assertEquals(OK, host.initialize(docs.policy(), Documents.IDENTITY, docs.tempStoragePath()));
        assertEquals(OK, host.start());
        assertEquals("onEngineStarted:", host.nextEvent(EVENT_WAIT_MS));
        assertEquals(OK, host.stop());
        assertEquals(OK, host.start());
        assertEquals("onEngineStopped:", host.nextEvent(EVENT_WAIT_MS));
        assertEquals("onEngineStarted:", host.nextEvent(EVENT_WAIT_MS));
        assertEquals(ALREADY_STARTED, host.start());
        assertEquals(OK, host.shutdown());
        assertEquals("onEngineStopped:", host.nextEvent(EVENT_WAIT_MS), "shutdown stops a started engine");
    }
}
