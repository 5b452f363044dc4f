package com.quilmar.sonvek.engine.test.queued;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The gateway tests' HTTPS server (it requires a client certificate) on 127.0.0.1 at a port the
 * system picks, serving one document at "/cfg", with certificates made by the gateway tests' script:
 * the engine trusts "ca.pem" and presents "client.pem"/"client.key".
 */
final class GatewayServer implements AutoCloseable {
    // Only catches hangs: a loaded machine has taken over 30 s to make the keys.
    static final long START_MS = 90000;

    final Path dir;
    final int port;
    private final Process process;

    GatewayServer(Path document) throws Exception {
        dir = Files.createTempDirectory("sv_api_java_gateway");
        Process pki = new ProcessBuilder("sh", System.getProperty("sonvek.gatewayPki"), dir.toString(), "127.0.0.1")
                          .redirectErrorStream(true).redirectOutput(dir.resolve("pki.out").toFile()).start();
        if (!pki.waitFor(START_MS, TimeUnit.MILLISECONDS) || pki.exitValue() != 0) {
            throw new IllegalStateException("the certificates were not made: " + text("pki.out"));
        }
        String config = "{\"cert\":\"" + dir.resolve("server.pem") + "\",\"key\":\"" + dir.resolve("server.key") + "\","
                      + "\"ca\":\"" + dir.resolve("clientca.pem") + "\",\"log\":\"" + dir.resolve("server.log") + "\","
                      + "\"sites\":[{\"address\":\"127.0.0.1\",\"port\":0,"
                      + "\"paths\":{\"/cfg\":{\"file\":\"" + document + "\"}}}]}";
        Files.write(dir.resolve("server.json"), config.getBytes(StandardCharsets.UTF_8));
        process = new ProcessBuilder("python3", System.getProperty("sonvek.gatewayServer"), dir.resolve("server.json").toString())
                      .redirectErrorStream(true).redirectOutput(dir.resolve("server.out").toFile()).start();
        Pattern listening = Pattern.compile("listening 127\\.0\\.0\\.1:(\\d+)\\n(.|\\n)*ready");
        long end = System.currentTimeMillis() + START_MS;
        Matcher m = listening.matcher(log());
        while (!m.find()) {
            if (System.currentTimeMillis() > end || !process.isAlive()) {
                close();
                throw new IllegalStateException("the gateway server did not start: " + text("server.out"));
            }
            Thread.sleep(20);
            m = listening.matcher(log());
        }
        port = Integer.parseInt(m.group(1));
    }

    String text(String name) throws Exception {
        Path p = dir.resolve(name);
        return Files.exists(p) ? new String(Files.readAllBytes(p), StandardCharsets.UTF_8) : "";
    }

    /** The server's own lines: one "request ADDRESS:PORT PATH subject=..." per fetch. */
    String log() throws Exception {
        return text("server.log");
    }

    @Override
    public void close() throws Exception {
        process.destroy();
        process.waitFor(START_MS, TimeUnit.MILLISECONDS);
        // The keys made for the run do not outlive it.
        try (java.util.stream.Stream<Path> files = Files.list(dir)) {
            for (Path f : (Iterable<Path>) files::iterator) {
                Files.delete(f);
            }
        }
        Files.delete(dir);
    }
}
