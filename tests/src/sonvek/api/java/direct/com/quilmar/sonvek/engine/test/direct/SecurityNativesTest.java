package com.quilmar.sonvek.engine.test.direct;

import static com.quilmar.sonvek.engine.test.direct.Tools.PYTHON;
import static com.quilmar.sonvek.engine.test.direct.Tools.hex;
import static com.quilmar.sonvek.engine.test.direct.Tools.py;
import static com.quilmar.sonvek.engine.test.direct.Tools.quoted;
import static com.quilmar.sonvek.engine.test.direct.Tools.read;
import static com.quilmar.sonvek.engine.test.direct.Tools.run;
import static com.quilmar.sonvek.engine.test.direct.Tools.text;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quilmar.sonvek.engine.Engine;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Map;
import java.util.Random;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The certificate store, cryptography, signature, recording and FIPS natives as a host calls them, on
 * its own thread and without an initialised engine, checked against openssl and Python.
 */
class SecurityNativesTest {
    static final int OK = 0, INVALID_PARAMETERS = -1, GENERAL_FAILURE = -4;
    static final String STORE_PW = "a1b2c3d4", OTHER_PW = "0f0e0d0c";
    static final String EMPTY_DESCRIPTOR =
        "{'id': '', 'fileName': '', 'version': 0, 'flags': 0, 'certificates': [], 'kvp': []}";

    static Engine e;
    static Path dir;
    static Tools.KeyPair rsa, ec;
    static Path p12;

    @BeforeAll
    static void loadLibraryAndMakeKeys() throws Exception {
        System.load(System.getProperty("sonvek.library"));
        e = new Engine();
        dir = Files.createTempDirectory("sv_api_java_security");
        rsa = new Tools.KeyPair(dir, "rsa", "rsa:2048");
        ec = new Tools.KeyPair(dir, "ec", "ec", "-pkeyopt", "ec_paramgen_curve:P-256");
        p12 = dir.resolve("ec.p12");
        text("openssl", "pkcs12", "-export", "-in", ec.cert.toString(), "-inkey", ec.key.toString(),
             "-passout", "pass:bundle-pw", "-out", p12.toString());
    }

    static String descriptorKeys(String json) throws Exception {
        return py(json, "{k: d[k] for k in ['id', 'fileName', 'version', 'flags', 'certificates', 'kvp']}");
    }

    static String element(String descriptor, String id, String expression) throws Exception {
        return py(descriptor, "[" + expression + " for c in d['certificates'] if c['id'] == '" + id + "']");
    }

    static String sha1(String pem) throws Exception {
        return new String(run(pem.getBytes(StandardCharsets.UTF_8), "openssl", "x509", "-noout", "-fingerprint",
                              "-sha1"), StandardCharsets.UTF_8).trim();
    }

    // -------- certificate store --------

    @Test
    void storeLifeFromJavaAgreesWithOpensslAndTheIndependentReader() throws Exception {
        assertEquals(OK, e.sonvekCloseCertStore());
        assertEquals(EMPTY_DESCRIPTOR, descriptorKeys(e.sonvekGetCertStoreDescriptor()), "a closed store");
        assertEquals(GENERAL_FAILURE, e.sonvekSetCertStoreCertificateTags("rsa", "x"));
        assertEquals(GENERAL_FAILURE, e.sonvekDeleteCertStoreCertificate("rsa"));
        assertEquals("", e.sonvekGetCertStoreCertificatePem("rsa"));

        // The second store, the source of an import, written first.
        Path other = dir.resolve("other.store");
        assertEquals(OK, e.sonvekCreateCertStore(other.toString(), OTHER_PW));
        assertEquals(OK, e.sonvekSetCertStoreCertificatePem("src", rsa.certPem, rsa.keyPem, "source-tag"));

        Path store = dir.resolve("main.store");
        assertEquals(OK, e.sonvekCreateCertStore(store.toString(), STORE_PW));
        assertEquals(OK, e.sonvekSetCertStoreCertificatePem("rsa", rsa.certPem, rsa.keyPem, "a,b"));
        byte[] bundle = Files.readAllBytes(p12);
        assertEquals(OK, e.sonvekSetCertStoreCertificateP12("ec", bundle.length, bundle, "bundle-pw", "p12"));
        assertEquals(GENERAL_FAILURE, e.sonvekSetCertStoreCertificateP12("ec2", bundle.length, bundle, "wrong", ""));

        // A legacy bundle (RC2/3DES) needs a provider the library does not load for weak ciphers.
        Path legacy = dir.resolve("ec-legacy.p12");
        text("openssl", "pkcs12", "-export", "-legacy", "-in", ec.cert.toString(), "-inkey", ec.key.toString(),
             "-passout", "pass:bundle-pw", "-out", legacy.toString());
        byte[] old = Files.readAllBytes(legacy);
        byte[] before = Files.readAllBytes(store);
        assertEquals(GENERAL_FAILURE, e.sonvekSetCertStoreCertificateP12("legacy", old.length, old, "bundle-pw", ""));
        assertArrayEquals(before, Files.readAllBytes(store), "a refused bundle changes nothing");

        assertEquals(OK, e.sonvekSetCertStoreCertificateTags("rsa", "retagged"));
        assertEquals(GENERAL_FAILURE, e.sonvekSetCertStoreCertificateTags("nobody", "x"));
        assertEquals(sha1(ec.certPem), sha1(e.sonvekGetCertStoreCertificatePem("ec")));

        // Imported under a new id with the caller's tags, never the source's; the source file is not written.
        byte[] otherBefore = Files.readAllBytes(other);
        assertEquals(OK, e.sonvekImportCertStoreElementFromCertStore("copied", "src", other.toString(), OTHER_PW, "mine"));
        assertEquals(GENERAL_FAILURE,
                     e.sonvekImportCertStoreElementFromCertStore("x", "src", other.toString(), STORE_PW, ""));
        assertEquals(GENERAL_FAILURE,
                     e.sonvekImportCertStoreElementFromCertStore("x", "absent", other.toString(), OTHER_PW, ""));
        assertArrayEquals(otherBefore, Files.readAllBytes(other));

        String d = e.sonvekGetCertStoreDescriptor();
        assertEquals(store.toString(), py(d, "d['fileName']"));
        assertEquals("['copied', 'ec', 'rsa']", py(d, "sorted(c['id'] for c in d['certificates'])"));
        assertEquals("[('mine', True)]", element(d, "copied", "(c['tags'], c['hasPrivateKey'])"));
        assertEquals("['retagged']", element(d, "rsa", "c['tags']"));
        assertEquals("['p12']", element(d, "ec", "c['tags']"));
        assertEquals(sha1(rsa.certPem), sha1(py(d, "[c['certificatePem'] for c in d['certificates'] if c['id'] == 'copied'][0]")));

        // Another store is read and described, never taken as the process store.
        String q = e.sonvekQueryCertStoreContents(other.toString(), OTHER_PW);
        assertEquals("[('src', 'source-tag')]", py(q, "[(c['id'], c['tags']) for c in d['certificates']]"));
        assertEquals("", e.sonvekQueryCertStoreContents(other.toString(), STORE_PW), "a wrong password");
        assertEquals(d, e.sonvekGetCertStoreDescriptor());

        assertEquals(OK, e.sonvekDeleteCertStoreCertificate("copied"));
        assertEquals(GENERAL_FAILURE, e.sonvekDeleteCertStoreCertificate("copied"));

        // The file as a second implementation of the format reads it.
        String content = text(PYTHON, System.getProperty("sonvek.certstoreCheck"), "read", store.toString(), STORE_PW);
        assertEquals("['ec', 'rsa']", py(content, "sorted(c['id'] for c in d['certificates'])"));

        // Reopened, and set from the file's image: the image leaves the store without a file.
        assertEquals(OK, e.sonvekCloseCertStore());
        assertEquals(EMPTY_DESCRIPTOR, descriptorKeys(e.sonvekGetCertStoreDescriptor()));
        assertEquals(GENERAL_FAILURE, e.sonvekOpenCertStore(store.toString(), OTHER_PW));
        assertEquals(OK, e.sonvekOpenCertStore(store.toString(), STORE_PW));
        assertEquals("['ec', 'rsa']", py(e.sonvekGetCertStoreDescriptor(), "sorted(c['id'] for c in d['certificates'])"));
        byte[] image = Files.readAllBytes(store);
        assertEquals(OK, e.sonvekSetCertStore(image, image.length, STORE_PW));
        assertEquals("", py(e.sonvekGetCertStoreDescriptor(), "d['fileName']"));
        assertEquals(GENERAL_FAILURE, e.sonvekSetCertStore(image, image.length, OTHER_PW));
        assertEquals(EMPTY_DESCRIPTOR, descriptorKeys(e.sonvekGetCertStoreDescriptor()), "a failed image empties it");
        assertEquals(OK, e.sonvekCloseCertStore());
    }

    @Test
    void descriptorsAgreeWithOpensslAndSkipABrokenBlock() throws Exception {
        String broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
        String three = rsa.certPem + broken + ec.certPem;
        String all = e.sonvekGetArrayOfCertificateDescriptorsFromPem(three);
        assertEquals("2", py(all, "len(d)"));
        assertEquals(py(e.sonvekGetCertificateDescriptorFromPem(three), "d"), py(all, "d[0]"));
        // A block that does not parse is no certificate at all: the first one is the first that parses.
        assertEquals(py(all, "d[0]"), py(e.sonvekGetCertificateDescriptorFromPem(broken + three), "d"));
        assertEquals("", e.sonvekGetArrayOfCertificateDescriptorsFromPem("no certificate here"));
        assertEquals("", e.sonvekGetArrayOfCertificateDescriptorsFromPem(null));

        Tools.KeyPair[] order = {rsa, ec};
        for (int i = 0; i < 2; i++) {
            String[] lines = text("openssl", "x509", "-noout", "-fingerprint", "-sha1", "-serial", "-dates", "-subject",
                                  "-issuer", "-nameopt", "compat", "-in", order[i].cert.toString()).split("\n");
            String d = py(all, "json.dumps(d[" + i + "])");
            for (String line : lines) {
                String key = line.substring(0, line.indexOf('='));
                String value = line.substring(line.indexOf('=') + 1);
                String field = key.toLowerCase().endsWith("fingerprint") ? "fingerprint" : key;
                String ours = py(d, "d['" + field + "']");
                if (field.equals("fingerprint") || field.equals("serial")) {
                    assertEquals(value.replace(":", "").toUpperCase(), ours.replace(":", "").toUpperCase(), field);
                } else {
                    assertEquals(value, ours, field);
                }
            }
        }
    }

    // -------- encryption --------

    static String passwordKey(String passwordHex) throws Exception {
        String header = read(Path.of(System.getProperty("sonvek.sourceRoot"), "src/shared/security/CryptoSharedConstants.h"));
        Matcher m = Pattern.compile("KDF_FIXED_SALT\\[\\] = \"([^\"]+)\"").matcher(header);
        assertTrue(m.find(), "the salt in the header");
        return text(PYTHON, "-c", "import hashlib; print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('" + passwordHex
                    + "'), b'" + m.group(1) + "', 15000, 32).hex())");
    }

    static byte[] pattern(int n) {
        byte[] b = new byte[n];
        new Random(n).nextBytes(b);
        return b;
    }

    @Test
    void encryptionInteroperatesWithOpensslBothWays() throws Exception {
        String pw = "00112233445566778899aabbccddeeff";
        String key = passwordKey(pw);
        for (int n : new int[] {0, 1, 15, 16, 17, 1000}) {
            byte[] plain = pattern(n);
            byte[] out = new byte[16 + 16 * (n / 16 + 1)];
            assertEquals(out.length, e.sonvekEncrypt(plain, n, out, pw), "size " + n);
            byte[] again = new byte[out.length];
            assertEquals(out.length, e.sonvekEncrypt(plain, n, again, pw));
            assertFalse(Arrays.equals(out, again), "a new IV each time");
            String iv = hex(Arrays.copyOf(out, 16));
            assertArrayEquals(plain, run(Arrays.copyOfRange(out, 16, out.length), "openssl", "enc", "-d",
                                         "-aes-256-cbc", "-K", key, "-iv", iv), "openssl decrypts size " + n);
            byte[] back = new byte[again.length];
            assertEquals(n, e.sonvekDecrypt(again, again.length, back, pw));
            assertArrayEquals(plain, Arrays.copyOf(back, n));

            byte[] fixedIv = pattern(16);
            byte[] theirs = run(plain, "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", hex(fixedIv));
            byte[] layout = new byte[16 + theirs.length];
            System.arraycopy(fixedIv, 0, layout, 0, 16);
            System.arraycopy(theirs, 0, layout, 16, theirs.length);
            assertEquals(out.length, layout.length);
            byte[] ours = new byte[layout.length];
            assertEquals(n, e.sonvekDecrypt(layout, layout.length, ours, pw), "we decrypt openssl's, size " + n);
            assertArrayEquals(plain, Arrays.copyOf(ours, n));
        }

        // A fixed block (fixed IV) whose last block does not unpad under another key: the padding is the
        // layout's only check, so a wrong password shows only there.
        byte[] fixedIv = pattern(16);
        byte[] ct = run(pattern(20), "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", hex(fixedIv));
        byte[] fixed = new byte[48];
        System.arraycopy(fixedIv, 0, fixed, 0, 16);
        System.arraycopy(ct, 0, fixed, 16, 32);
        assertEquals(GENERAL_FAILURE, e.sonvekDecrypt(fixed, 48, new byte[48], "ffeeddccbbaa99887766554433221100"));
        byte[] shortBlock = new byte[31];
        assertEquals(GENERAL_FAILURE, e.sonvekDecrypt(shortBlock, 31, new byte[31], pw));
        for (String bad : new String[] {"", "abc", "zz", "0g", null}) {
            byte[] untouched = new byte[48];
            Arrays.fill(untouched, (byte) 0x5A);
            assertEquals(GENERAL_FAILURE, e.sonvekEncrypt(pattern(5), 5, untouched, bad), "password " + bad);
            assertEquals(GENERAL_FAILURE, e.sonvekDecrypt(fixed, 48, untouched, bad), "password " + bad);
            for (byte b : untouched) assertEquals((byte) 0x5A, b, "nothing written with password " + bad);
        }
    }

    // -------- signatures --------

    static String signingRequest(String certificate, String key) {
        return "{\"certificate\":" + quoted(certificate) + ",\"key\":" + quoted(key) + "}";
    }

    static String secureSignature(String certificate, String signatureHex) {
        return "{\"certificate\":" + quoted(certificate) + ",\"signature\":" + quoted(signatureHex) + "}";
    }

    @Test
    void signaturesInteroperateWithOpensslForRsaAndEc() throws Exception {
        byte[] block = pattern(777);
        Path data = dir.resolve("block.bin");
        Files.write(data, block);
        Path sig = dir.resolve("block.sig");
        for (Tools.KeyPair k : new Tools.KeyPair[] {rsa, ec}) {
            String doc = e.sonvekGenerateSignature(block, block.length, signingRequest(k.certPem, k.keyPem));
            assertEquals(k.certPem, py(doc, "d['certificate']") + "\n");
            String sigHex = py(doc, "d['signature']");
            assertTrue(sigHex.matches("[0-9A-F]+"), sigHex);
            Files.write(sig, run(sigHex.getBytes(StandardCharsets.US_ASCII), PYTHON, "-c",
                                 "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))"));
            assertEquals("Verified OK", text("openssl", "dgst", "-sha256", "-verify", k.pub.toString(),
                                             "-signature", sig.toString(), data.toString()));
            assertEquals(OK, e.sonvekVerifySignature(block, block.length, doc));

            text("openssl", "dgst", "-sha256", "-sign", k.key.toString(), "-out", sig.toString(), data.toString());
            String theirs = hex(Files.readAllBytes(sig));
            assertEquals(OK, e.sonvekVerifySignature(block, block.length, secureSignature(k.certPem, theirs)));
            assertEquals(OK, e.sonvekVerifySignature(block, block.length, secureSignature(k.certPem, theirs.toLowerCase())));
            byte[] changed = block.clone();
            changed[400] ^= 0x01;
            assertEquals(GENERAL_FAILURE, e.sonvekVerifySignature(changed, changed.length, secureSignature(k.certPem, theirs)));
            assertEquals(GENERAL_FAILURE, e.sonvekVerifySignature(block, block.length - 1, secureSignature(k.certPem, theirs)));
            assertEquals(GENERAL_FAILURE, e.sonvekVerifySignature(block, block.length, secureSignature(k.certPem, "zz")));
        }
        String theirs = hex(Files.readAllBytes(sig));
        // Received documents carry their certificate as literal PEM: a reference to a local file is refused.
        assertEquals(INVALID_PARAMETERS,
                     e.sonvekVerifySignature(block, block.length, secureSignature("@file://" + ec.cert, theirs)));
        assertEquals(INVALID_PARAMETERS, e.sonvekVerifySignature(block, block.length, "{\"certificate\":"));
        assertEquals("", e.sonvekGenerateSignature(block, block.length, "not json"));
        // A request that does not parse is logged by its length only: a key it holds stays out of the log.
        assertEquals("", e.sonvekGenerateSignature(block, block.length,
                                                   "{\"certificate\":\"x\",\"key\":\"UNLOGGED-KEY-" + "MARKER\""));
        assertEquals("", e.sonvekGenerateSignature(block, block.length, signingRequest(rsa.certPem, "no key")));

        // The host's own request may name a store element; the document then carries the element's PEM.
        Path store = dir.resolve("signer.store");
        assertEquals(OK, e.sonvekCreateCertStore(store.toString(), STORE_PW));
        assertEquals(OK, e.sonvekSetCertStoreCertificatePem("signer", ec.certPem, ec.keyPem, ""));
        String doc = e.sonvekGenerateSignature(block, block.length,
                                               signingRequest("@certstore://signer", "@certstore://signer"));
        assertEquals(e.sonvekGetCertStoreCertificatePem("signer"), py(doc, "d['certificate']") + "\n");
        assertEquals(OK, e.sonvekVerifySignature(block, block.length, doc));
        assertEquals(OK, e.sonvekCloseCertStore());
        assertEquals("", e.sonvekGenerateSignature(block, block.length,
                                                   signingRequest("@certstore://signer", "@certstore://signer")),
                     "a closed store resolves nothing");
    }

    // -------- recordings --------

    @Test
    void recordingsAreDescribedAndVerified() throws Exception {
        Path sox = dir.resolve("sox.wav");
        text("sox", "-n", "-r", "16000", "-c", "2", "-b", "16", sox.toString(), "synth", "0.1", "sine", "440");
        String expected = text(PYTHON, "-c", "import wave; w = wave.open('" + sox + "'); "
                               + "print(w.getnchannels(), w.getnframes() * w.getnchannels())");
        String d = e.sonvekGetRiffDescriptor(sox.toString());
        assertEquals(sox.toString(), py(d, "d['file']"));
        assertEquals("False " + expected, py(d, "d['verified'], d['channels'], d['sampleCount']"));
        assertEquals(GENERAL_FAILURE, e.sonvekVerifyRiff(sox.toString()));

        for (Tools.KeyPair k : new Tools.KeyPair[] {rsa, ec}) {
            Path signed = dir.resolve("signed-" + k.cert.getFileName() + ".wav");
            text(PYTHON, System.getProperty("sonvek.makeSignedWave"), signed.toString(), k.cert.toString(),
                 k.key.toString(), "1", "480");
            d = e.sonvekGetRiffDescriptor(signed.toString());
            assertEquals("True 1 480", py(d, "d['verified'], d['channels'], d['sampleCount']"));
            assertEquals(sha1(k.certPem), sha1(py(d, "d['certPem']")));
            assertEquals(py(e.sonvekGetCertificateDescriptorFromPem(k.certPem), "d['fingerprint']"),
                         py(d, "d['certDescriptor']['fingerprint']"));
            assertEquals(OK, e.sonvekVerifyRiff(signed.toString()));

            byte[] bytes = Files.readAllBytes(signed);
            int data = new String(bytes, StandardCharsets.ISO_8859_1).indexOf("data");
            bytes[data + 8 + 100] ^= 0x01;
            Files.write(signed, bytes);
            assertEquals("False", py(e.sonvekGetRiffDescriptor(signed.toString()), "d['verified']"));
            assertEquals(GENERAL_FAILURE, e.sonvekVerifyRiff(signed.toString()));
        }
        // A recording is received data: a certificate chunk naming a local file is not followed.
        Path byReference = dir.resolve("reference.wav");
        run(Map.of("CERT_TEXT", "@file://" + ec.cert), null, PYTHON, System.getProperty("sonvek.makeSignedWave"),
            byReference.toString(), ec.cert.toString(), ec.key.toString(), "1", "480");
        assertEquals("False", py(e.sonvekGetRiffDescriptor(byReference.toString()), "d['verified']"));
        assertEquals(GENERAL_FAILURE, e.sonvekVerifyRiff(byReference.toString()));

        Path missing = dir.resolve("missing.wav");
        assertEquals("False 0 " + missing, py(e.sonvekGetRiffDescriptor(missing.toString()), "d['verified'], d['channels'], d['file']"));
        assertEquals(GENERAL_FAILURE, e.sonvekVerifyRiff(missing.toString()));
    }

    // -------- array arguments --------

    @Test
    void arrayArgumentsAreCheckedAndNothingIsTouched() throws Exception {
        Path store = dir.resolve("arrays.store");
        assertEquals(OK, e.sonvekCreateCertStore(store.toString(), STORE_PW));
        assertEquals(OK, e.sonvekSetCertStoreCertificatePem("kept", ec.certPem, ec.keyPem, ""));
        String descriptor = e.sonvekGetCertStoreDescriptor();
        byte[] image = Files.readAllBytes(store);
        byte[] bundle = Files.readAllBytes(p12);
        String pw = "00";
        byte[] block = pattern(64);
        String doc = e.sonvekGenerateSignature(block, 64, signingRequest(ec.certPem, ec.keyPem));

        final class Case {
            final String what;
            final Supplier<Object> call;
            final Object refused;
            final byte[] dst;

            Case(String what, Object refused, byte[] dst, Supplier<Object> call) {
                this.what = what;
                this.refused = refused;
                this.dst = dst;
                this.call = call;
            }
        }
        byte[] shortDst = new byte[47];
        byte[] decryptDst = new byte[47];
        byte[] bigDst = new byte[200];
        Case[] cases = {
            new Case("set store: null", GENERAL_FAILURE, null, () -> e.sonvekSetCertStore(null, 100, STORE_PW)),
            new Case("set store: size beyond", GENERAL_FAILURE, null, () -> e.sonvekSetCertStore(image, image.length + 1, STORE_PW)),
            new Case("set store: negative", GENERAL_FAILURE, null, () -> e.sonvekSetCertStore(image, -1, STORE_PW)),
            new Case("p12: null", GENERAL_FAILURE, null, () -> e.sonvekSetCertStoreCertificateP12("x", 10, null, "", "")),
            new Case("p12: size beyond", GENERAL_FAILURE, null, () -> e.sonvekSetCertStoreCertificateP12("x", bundle.length + 1, bundle, "bundle-pw", "")),
            new Case("encrypt: null src", GENERAL_FAILURE, bigDst, () -> e.sonvekEncrypt(null, 16, bigDst, pw)),
            new Case("encrypt: null dst", GENERAL_FAILURE, null, () -> e.sonvekEncrypt(block, 16, null, pw)),
            new Case("encrypt: size beyond", GENERAL_FAILURE, bigDst, () -> e.sonvekEncrypt(block, 65, bigDst, pw)),
            new Case("encrypt: negative", GENERAL_FAILURE, bigDst, () -> e.sonvekEncrypt(block, -16, bigDst, pw)),
            new Case("encrypt: dst short", GENERAL_FAILURE, shortDst, () -> e.sonvekEncrypt(block, 16, shortDst, pw)),
            new Case("decrypt: null src", GENERAL_FAILURE, bigDst, () -> e.sonvekDecrypt(null, 48, bigDst, pw)),
            new Case("decrypt: size beyond", GENERAL_FAILURE, bigDst, () -> e.sonvekDecrypt(block, 65, bigDst, pw)),
            new Case("decrypt: dst short", GENERAL_FAILURE, decryptDst, () -> e.sonvekDecrypt(block, 48, decryptDst, pw)),
            new Case("sign: null", "", null, () -> e.sonvekGenerateSignature(null, 1, signingRequest(ec.certPem, ec.keyPem))),
            new Case("sign: size beyond", "", null, () -> e.sonvekGenerateSignature(block, 65, signingRequest(ec.certPem, ec.keyPem))),
            new Case("verify: null", INVALID_PARAMETERS, null, () -> e.sonvekVerifySignature(null, 64, doc)),
            new Case("verify: size beyond", INVALID_PARAMETERS, null, () -> e.sonvekVerifySignature(block, 65, doc)),
            new Case("verify: negative", INVALID_PARAMETERS, null, () -> e.sonvekVerifySignature(block, -1, doc)),
        };
        for (Case c : cases) {
            if (c.dst != null) {
                Arrays.fill(c.dst, (byte) 0x5A);
            }
            assertEquals(c.refused, c.call.get(), c.what);
            if (c.dst != null) {
                for (byte b : c.dst) assertEquals((byte) 0x5A, b, c.what + ": nothing written");
            }
            assertEquals(descriptor, e.sonvekGetCertStoreDescriptor(), c.what + ": the store untouched");
        }
        assertArrayEquals(image, Files.readAllBytes(store));
        // The exact sizes pass: 16 bytes need 48, and decryption needs no more than its input.
        assertEquals(48, e.sonvekEncrypt(block, 16, new byte[48], pw));
        byte[] enc = new byte[48];
        assertEquals(48, e.sonvekEncrypt(block, 16, enc, pw));
        assertEquals(16, e.sonvekDecrypt(enc, 48, new byte[48], pw));
        assertEquals(32, e.sonvekEncrypt(new byte[0], 0, new byte[32], pw));
        assertEquals(OK, e.sonvekCloseCertStore());
    }

    // -------- version, hardware report and FIPS --------

    @Test
    void versionReportAndFipsRefusal() throws Exception {
        assertTrue(e.sonvekGetVersion().matches("\\d+\\.\\d+\\.\\d+"), e.sonvekGetVersion());
        assertEquals(e.sonvekGetVersion(), e.sonvekGetVersion());
        assertEquals("", e.sonvekGetHardwareReport());

        assertEquals(INVALID_PARAMETERS, e.sonvekSetFipsCrypto("{\"enabled\":"));
        assertEquals(INVALID_PARAMETERS, e.sonvekSetFipsCrypto(null));
        assertEquals(OK, e.sonvekSetFipsCrypto("{}"), "nothing asked, nothing attempted");
        Path empty = Files.createDirectory(dir.resolve("no-fips-module"));
        assertEquals(OK, e.sonvekSetFipsCrypto("{\"enabled\":false,\"path\":" + quoted(empty.toString()) + "}"));
        assertEquals(0, e.sonvekIsCryptoFipsValidated());
        // Debian ships no FIPS provider module: the one attempt of the process is refused, and so is every later one.
        String on = "{\"enabled\":true,\"path\":" + quoted(empty.toString()) + "}";
        assertEquals(GENERAL_FAILURE, e.sonvekSetFipsCrypto(on));
        assertEquals(GENERAL_FAILURE, e.sonvekSetFipsCrypto(on));
        assertEquals(GENERAL_FAILURE, e.sonvekSetFipsCrypto("{\"enabled\":true}"));
        assertEquals(0, e.sonvekIsCryptoFipsValidated());

        // Cryptography carries on without it.
        byte[] enc = new byte[32];
        assertEquals(32, e.sonvekEncrypt(pattern(5), 5, enc, "00"));
        byte[] back = new byte[32];
        assertEquals(5, e.sonvekDecrypt(enc, 32, back, "00"));
        assertArrayEquals(pattern(5), Arrays.copyOf(back, 5));
        byte[] block = pattern(100);
        assertEquals(OK, e.sonvekVerifySignature(block, 100, e.sonvekGenerateSignature(block, 100, signingRequest(rsa.certPem, rsa.keyPem))));
    }
}
