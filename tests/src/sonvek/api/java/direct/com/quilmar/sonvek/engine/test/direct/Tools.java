package com.quilmar.sonvek.engine.test.direct;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** The independent tools the tests check the natives against: the openssl command and Python. */
final class Tools {
    /** The system's Python where there is one: a version manager's shim costs a start-up per call. */
    static final String PYTHON = Files.isExecutable(Path.of("/usr/bin/python3")) ? "/usr/bin/python3" : "python3";

    private Tools() {
    }

    /** Runs a command with the given standard input; its standard output, failing the test on a non-zero exit. */
    static byte[] run(byte[] input, String... command) throws IOException, InterruptedException {
        return run(Map.of(), input, command);
    }

    /** The same with variables added to the command's environment. */
    static byte[] run(Map<String, String> variables, byte[] input, String... command)
            throws IOException, InterruptedException {
        ProcessBuilder b = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT);
        // The sanitizer runtime preloaded into the VM is not the tools' business, and slows each start.
        b.environment().remove("LD_PRELOAD");
        b.environment().putAll(variables);
        Process p = b.start();
        try (OutputStream in = p.getOutputStream()) {
            if (input != null) {
                in.write(input);
            }
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream s = p.getInputStream()) {
            s.transferTo(out);
        }
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException("timed out: " + String.join(" ", command));
        }
        assertEquals(0, p.exitValue(), "exit code of " + String.join(" ", command));
        return out.toByteArray();
    }

    static String text(String... command) throws IOException, InterruptedException {
        return new String(run(null, command), StandardCharsets.UTF_8).trim();
    }

    /** Python's reading of a JSON document: the value of the expression over it as d. */
    static String py(String json, String expression) throws IOException, InterruptedException {
        return new String(run(json.getBytes(StandardCharsets.UTF_8), PYTHON, "-c",
                "import json, sys\nd = json.load(sys.stdin)\nprint(" + expression + ")"), StandardCharsets.UTF_8).trim();
    }

    /** A JSON string literal of the text. */
    static String quoted(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            switch (c) {
                case '"': b.append("\\\""); break;
                case '\\': b.append("\\\\"); break;
                case '\n': b.append("\\n"); break;
                case '\r': b.append("\\r"); break;
                default: b.append(c);
            }
        }
        return b.append('"').toString();
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02X", x & 0xff));
        }
        return s.toString();
    }

    static String read(Path p) throws IOException {
        return Files.readString(p, StandardCharsets.UTF_8);
    }

    /** A key pair and its self-signed certificate made by openssl; args pick the key type. */
    static final class KeyPair {
        final Path cert, key, pub;
        final String certPem, keyPem;

        KeyPair(Path dir, String name, String... keyArgs) throws IOException, InterruptedException {
            cert = dir.resolve(name + ".pem");
            key = dir.resolve(name + ".key");
            pub = dir.resolve(name + ".pub");
            List<String> cmd = new ArrayList<>(List.of("openssl", "req", "-x509", "-newkey"));
            cmd.addAll(List.of(keyArgs));
            cmd.addAll(List.of("-nodes", "-days", "30", "-subj", "/C=DE/O=Sonvek Test/CN=" + name,
                               "-keyout", key.toString(), "-out", cert.toString()));
            text(cmd.toArray(new String[0]));
            text("openssl", "x509", "-pubkey", "-noout", "-in", cert.toString(), "-out", pub.toString());
            certPem = read(cert);
            keyPem = read(key);
        }
    }
}
