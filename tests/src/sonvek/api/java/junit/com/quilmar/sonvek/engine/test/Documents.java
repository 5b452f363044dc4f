package com.quilmar.sonvek.engine.test;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/** The documents the tests initialise with: a policy on "lo" with its own data directory. */
final class Documents {
    static final String IDENTITY = "{\"nodeId\":\"{a5c8e2f0-1b2c-4d5e-8f90-123456789abc}\",\"userId\":\"junit\"}";

    final Path dir;

    Documents() throws IOException {
        dir = Files.createTempDirectory("sv_api_java_junit");
    }

    String policy() {
        return "{\"security\":{\"certificate\":{\"certificate\":\"test-certificate\",\"key\":\"test-key\"}},"
             + "\"dataDirectory\":\"" + dir + "\",\"networking\":{\"defaultNic\":\"lo\"},"
             + "\"timelines\":{\"enabled\":false},\"internals\":{\"watchdog\":{\"enabled\":false}}}";
    }

    String tempStoragePath() {
        return dir.toString();
    }
}
