/*
 * Checks the C calls for password encryption, FIPS selection and signing against two independent
 * peers, the openssl and python3 commands. The encryption tests share one hex password and a
 * predictable byte pattern, and move data to and from openssl through files in the suite's key
 * folder. The signing tests take the EC and RSA pairs made for the suite, sign through the API,
 * and verify the resulting JSON document both ways. The refusal tests are tables of inputs with
 * the result each must give, and several add a control case showing that the unspoilt input is
 * accepted.
 */
#include "ApiCryptoTestSupport.h"
#include "CertStore.h"
#include "Crypto.h"
#include "GlobalVars.h"
#include "CapturingLogger.h"
#include "SonvekApiLifecycle.h"
#include "SonvekInterface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

using namespace ApiCryptoTest;
using json = nlohmann::json;

namespace
{
    // A password is hex text, so it needs an even number of digits. Both letter cases appear here,
    // and Python's bytes.fromhex takes both as well.
    const char* PASSWORD = "0123456789abcdefFEDCBA";

    // The key every peer derives from a password, computed by Python's standard library.
    std::string pythonKeyHex(const std::string& passwordHex)
    {
        // Must match the library's derivation in hash, salt, rounds and length, or the openssl
        // exchanges below fail. The 32 key bytes print as 64 hex digits, and substr drops the
        // newline that print adds. A failed command shows up as a shorter string.
        return commandOutput("python3 -c \"import hashlib,sys; print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('" +
                             passwordHex + "'), b'" + Crypto::KDF_FIXED_SALT + "', 15000, 32).hex())\"")
            .substr(0, 64);
    }

    std::vector<uint8_t> pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        // The cast keeps the low 8 bits: index 0 gives 7, index 8 gives 255, and index 9 gives 286
        // - 256 = 30. As 31 is odd, no value repeats within 256 bytes, so a shifted or swapped
        // block would not compare equal.
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint8_t>(i * 31 + 7);
        return v;
    }

    // What openssl enc makes of plain under a raw key and IV, laid out as the API lays its own
    // blocks: the IV, then the ciphertext. Empty when openssl fails.
    std::vector<uint8_t> opensslBlock(const std::string& dir, const std::string& keyHex, const std::vector<uint8_t>& iv,
                                      const std::vector<uint8_t>& plain)
    {
        // Both file names are fixed, so each call overwrites the files of the one before. The
        // result is therefore read back into memory before returning.
        const std::string in = dir + "/openssl.in";
        const std::string out = dir + "/openssl.out";
        if (!writeBytes(in, plain.data(), plain.size()))
            return {};
        // Starts as a failure, so success has to be reported explicitly.
        int status = -1;
        commandOutputStatus("openssl enc -aes-256-cbc -K " + keyHex + " -iv " + hexOf(iv) + " -in '" + in +
                                "' -out '" + out + "'",
                            &status);
        if (status != 0)
            return {};
        // openssl enc writes no IV of its own when given -K and -iv, so it is put in front here.
        // Even empty input yields 32 bytes, 16 of IV and 16 of padding, so an empty result can
        // only mean failure.
        std::vector<uint8_t> block = iv;
        std::vector<uint8_t> ct = readBytes(out);
        block.insert(block.end(), ct.begin(), ct.end());
        return block;
    }

    class ApiCryptoTest : public KeyFolderSuite<ApiCryptoTest>
    {
    };
}

TEST_F(ApiCryptoTest, EncryptedLengthsFollowTheLayoutAndEveryLengthRoundTrips)
{
    struct Case { size_t n; int encrypted; };
    // The length is 16 bytes of IV plus the plaintext padded up to the next whole block, with a
    // full block added when it already fits. So 15 gives 16 + 16 = 32, 16 gives 16 + 32 = 48, and
    // 1000 gives 16 + 1008 = 1024.
    const Case cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {31, 48}, {32, 64}, {1000, 1024}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.n);
        std::vector<uint8_t> plain = pattern(c.n);
        // The largest overhead is 32 bytes, the IV plus a full block of padding, reached when the
        // length is a multiple of 16.
        std::vector<uint8_t> a(c.n + 32), b(c.n + 32);
        ASSERT_EQ(c.encrypted, sonvekEncrypt(plain.data(), c.n, a.data(), PASSWORD));
        ASSERT_EQ(c.encrypted, sonvekEncrypt(plain.data(), c.n, b.data(), PASSWORD));
        EXPECT_NE(0, memcmp(a.data(), b.data(), 16)) << "every encryption draws a fresh IV";

        // Sized to the encrypted length, so it has room beyond the plaintext. The returned count,
        // not the buffer size, tells how much of it is data; for length 0 that count is the whole
        // check.
        std::vector<uint8_t> back(static_cast<size_t>(c.encrypted), 0xEE);
        ASSERT_EQ(static_cast<int>(c.n), sonvekDecrypt(a.data(), static_cast<size_t>(c.encrypted), back.data(), PASSWORD));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
}

TEST_F(ApiCryptoTest, OpenSslAndPythonReadWhatWeWriteAndWeReadWhatTheyWrite)
{
    const std::string keyHex = pythonKeyHex(PASSWORD);
    ASSERT_EQ(64u, keyHex.size());
    const std::string in = _dir + "/in.bin";
    const std::string out = _dir + "/out.bin";
    // Empty input, one byte short of a block, exactly one block, and several blocks with a partial
    // last one.
    for (size_t n : {0, 15, 16, 100})
    {
        SCOPED_TRACE(n);
        std::vector<uint8_t> plain = pattern(n);

        // Ours to theirs: the leading 16 bytes are the IV, the rest is what openssl enc reads.
        std::vector<uint8_t> enc(n + 32);
        int len = sonvekEncrypt(plain.data(), n, enc.data(), PASSWORD);
        // Guards the subtraction below: a failure code or a bare IV would otherwise wrap to a huge
        // size or pass an empty file to openssl.
        ASSERT_GT(len, 16);
        ASSERT_TRUE(writeBytes(in, enc.data() + 16, static_cast<size_t>(len) - 16));
        int status = -1;
        commandOutputStatus("openssl enc -d -aes-256-cbc -K " + keyHex + " -iv " +
                                hexOf(std::vector<uint8_t>(enc.begin(), enc.begin() + 16)) + " -in '" + in +
                                "' -out '" + out + "'",
                            &status);
        // openssl exits with an error when the key is wrong and the padding does not check, so
        // this already tests the key derivation before the bytes are compared.
        ASSERT_EQ(0, status);
        EXPECT_EQ(plain, readBytes(out));

        // Theirs to ours.
        std::vector<uint8_t> iv = pattern(16);
        // Gives every round its own IV, and a decryptor that ignored the leading 16 bytes would
        // return a wrong first block.
        iv[0] = static_cast<uint8_t>(n);
        std::vector<uint8_t> theirs = opensslBlock(_dir, keyHex, iv, plain);
        ASSERT_FALSE(theirs.empty());
        std::vector<uint8_t> back(theirs.size());
        ASSERT_EQ(static_cast<int>(n), sonvekDecrypt(theirs.data(), theirs.size(), back.data(), PASSWORD));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
}

TEST_F(ApiCryptoTest, BadPasswordsAndBlocksAreRefusedWithoutWritingOutput)
{
    // Fixed blocks made by openssl, so the padding checks below do not depend on a random IV: one
    // under another password, one under ours with its final byte changed.
    std::vector<uint8_t> plain = pattern(20);
    const std::vector<uint8_t> iv(16, 0x11);
    // The 20 plaintext bytes pad to 32, so with the IV each of these blocks is 48 bytes.
    std::vector<uint8_t> foreign = opensslBlock(_dir, pythonKeyHex("00"), iv, plain);
    ASSERT_FALSE(foreign.empty());
    std::vector<uint8_t> tampered = opensslBlock(_dir, pythonKeyHex(PASSWORD), iv, plain);
    ASSERT_FALSE(tampered.empty());
    std::vector<uint8_t> mine(tampered.size());
    // Control before the change: the block decrypts under our password, so its later refusal can
    // come only from the altered byte.
    ASSERT_EQ(static_cast<int>(plain.size()), sonvekDecrypt(tampered.data(), tampered.size(), mine.data(), PASSWORD));
    // In CBC a change in the last ciphertext block scrambles all of that block's plaintext,
    // padding included. About one scrambled block in 256 would still end in valid padding by
    // chance; with key, IV and plaintext fixed, the outcome here is the same on every run.
    tampered.back() ^= 0x5A;
    std::vector<uint8_t> check(foreign.size());
    ASSERT_EQ(static_cast<int>(plain.size()), sonvekDecrypt(foreign.data(), foreign.size(), check.data(), "00"));

    struct Case { const char* what; bool encrypt; std::vector<uint8_t> src; const char* password; };
    // The rows fall into three groups: passwords that are not usable hex, blocks of impossible
    // length, and well-formed blocks whose padding does not check. The 40-byte row passes the
    // minimum of 32 but leaves 24 bytes of ciphertext, which is not a multiple of 16.
    const Case cases[] = {
        {"null password", true, plain, nullptr},
        {"empty password", true, plain, ""},
        {"odd-length password", true, plain, "abc"},
        {"non-hex password", true, plain, "0g"},
        {"null password", false, foreign, nullptr},
        {"odd-length password", false, foreign, "012"},
        {"non-hex password", false, foreign, "zz"},
        {"fewer than 32 bytes", false, std::vector<uint8_t>(31, 1), PASSWORD},
        {"IV only", false, std::vector<uint8_t>(16, 1), PASSWORD},
        {"not whole blocks", false, std::vector<uint8_t>(40, 1), PASSWORD},
        {"wrong password", false, foreign, PASSWORD},
        {"changed last byte", false, tampered, PASSWORD},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.encrypt ? "encrypt: " : "decrypt: ") + c.what);
        // Filled with a marker value so that any write shows, and large enough for the longest
        // output an encryption of src could produce.
        std::vector<uint8_t> dst(c.src.size() + 32, 0xC3);
        int rc = c.encrypt ? sonvekEncrypt(c.src.data(), c.src.size(), dst.data(), c.password)
                           : sonvekDecrypt(c.src.data(), c.src.size(), dst.data(), c.password);
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, rc);
        // The null test has to come first, since the later terms read the string. strspn counts
        // the leading hex digits, so for "0g" it gives 1 against a length of 2.
        const bool badPassword = c.password == nullptr || c.password[0] == 0 || strlen(c.password) % 2 != 0 ||
                                 strspn(c.password, "0123456789abcdefABCDEF") != strlen(c.password);
        // Only the password refusals must leave dst untouched. The others are judged by the return
        // code, since CBC padding can be judged only after the last block is decrypted.
        if (badPassword)
        {
            EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xC3), dst) << "nothing written";
        }
    }
}

// FIPS state is once per process, so each case runs in a process of its own.
static int fipsRefusalCase(const std::string& dir)
{
    // The number returned names the stage that failed, and the caller turns it into the exit code
    // of the process. The stages depend on their order, because the log counts add up from one to
    // the next.
    CapturingLogger log;
    // The terms run left to right, so the log is counted after both calls. The quoted line must
    // appear exactly once, for the malformed text.
    if (sonvekSetFipsCrypto(nullptr) != SONVEK_RESULT_INVALID_PARAMETERS ||
        sonvekSetFipsCrypto("{\"enabled\":") != SONVEK_RESULT_INVALID_PARAMETERS ||
        log.count("cannot deserialize crypto engine parameters '{\"enabled\":'") != 1)
        return 1;
    // Off asks for nothing: no provider is touched and the one attempt is still there.
    if (sonvekSetFipsCrypto(("{\"enabled\":false,\"path\":\"" + dir + "\"}").c_str()) != SONVEK_RESULT_OK ||
        sonvekIsCryptoFipsValidated() != 0 || log.count("loading fips module") != 0)
        return 2;
    // Debian ships no FIPS provider: the attempt is refused and cryptography carries on without it.
    const std::string on = "{\"enabled\":true,\"path\":\"" + dir + "\"}";
    // The first request that is switched on uses up the one attempt, which shows as the first
    // "loading fips module" line.
    if (sonvekSetFipsCrypto(on.c_str()) != SONVEK_RESULT_GENERAL_FAILURE || sonvekIsCryptoFipsValidated() != 0 ||
        log.count("loading fips module") != 1)
        return 3;
    // The same request again fails too, but the count stays at 1: the refusal is remembered and
    // the module is not tried a second time.
    if (sonvekSetFipsCrypto(on.c_str()) != SONVEK_RESULT_GENERAL_FAILURE || log.count("loading fips module") != 1)
        return 4;
    uint8_t plain[5] = {1, 2, 3, 4, 5};
    uint8_t enc[40];
    uint8_t back[40];
    // Five bytes pad to one block of 16, plus 16 of IV, hence 32, which fits the 40-byte buffers.
    int n = sonvekEncrypt(plain, sizeof(plain), enc, "00");
    if (n != 32 || sonvekDecrypt(enc, 32, back, "00") != 5 || memcmp(plain, back, 5) != 0)
        return 5;
    return 0;
}

TEST_F(ApiCryptoTest, FipsRefusalLeavesCryptographyWorkingAndOffActivatesNothing)
{
    // This style starts the test binary anew for the child instead of only forking, so the
    // library's once-per-process state begins fresh there and the parent's stays untouched for the
    // other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = _dir;
    // Exit code 0 means every stage passed; a failure reports the stage number as the code.
    EXPECT_EXIT(exit(fipsRefusalCase(dir)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiCryptoTest, OpenSslVerifiesOurSignaturesAndWeVerifyItsForEcAndRsaKeys)
{
    const std::vector<uint8_t> block = pattern(777);
    const std::string data = _dir + "/data.bin";
    const std::string sigFile = _dir + "/sig.bin";
    ASSERT_TRUE(writeBytes(data, block.data(), block.size()));
    for (const KeyPair* k : {&_ec, &_rsa})
    {
        SCOPED_TRACE(k->name);
        // An API argument may name files: both texts are read from them.
        json req = {{"certificate", "@file://" + k->certFile}, {"key", "@file://" + k->keyFile}};
        std::string text = sonvekGenerateSignature(block.data(), block.size(), req.dump().c_str());
        // With exceptions turned off, a text that does not parse becomes a discarded value, which
        // fails the is_object check and prints the text.
        json doc = json::parse(text, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << text;
        // The document carries the certificate itself, not the file reference from the request, so
        // a receiver can verify without the signer's files.
        EXPECT_EQ(k->certPem, doc["certificate"].get<std::string>());
        const std::string sigHex = doc["signature"].get<std::string>();
        EXPECT_TRUE(!sigHex.empty() && sigHex.size() % 2 == 0 &&
                    sigHex.find_first_not_of("0123456789ABCDEF") == std::string::npos) << "upper-case hex";

        // Two hex digits make one byte, so the size is half the text. openssl reads the signature
        // in binary form.
        ASSERT_TRUE(writeBytes(sigFile, bytesOfHex(sigHex).data(), sigHex.size() / 2));
        EXPECT_EQ("Verified OK\n", commandOutput("openssl dgst -sha256 -verify '" + k->pubFile + "' -signature '" +
                                                 sigFile + "' '" + data + "'"));
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekVerifySignature(block.data(), block.size(), text.c_str()));

        // Now the other direction: openssl signs the same data with the same key, and sigFile is
        // overwritten with its signature.
        commandOutput("openssl dgst -sha256 -sign '" + k->keyFile + "' -out '" + sigFile + "' '" + data + "'");
        json theirs = {{"certificate", k->certPem}, {"signature", hexOf(readBytes(sigFile))}};
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekVerifySignature(block.data(), block.size(), theirs.dump().c_str()));

        std::vector<uint8_t> changed = block;
        // A single bit in the middle of the 777 bytes is enough to void the signature.
        changed[400] ^= 0x01;
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekVerifySignature(changed.data(), changed.size(), text.c_str()));
        json flipped = theirs;
        std::string s = flipped["signature"];
        // Digit 10 is the upper half of signature byte 5. The replacement is still a hex digit and
        // the length is unchanged, so the refusal comes from the signature check and not from
        // reading the text.
        s[10] = (s[10] == '0') ? '1' : '0';
        flipped["signature"] = s;
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
                  sonvekVerifySignature(block.data(), block.size(), flipped.dump().c_str()));
    }
}

TEST_F(ApiCryptoTest, SignatureDocumentsThatCannotBeCheckedAreTold)
{
    const std::vector<uint8_t> block = pattern(64);
    json req = {{"certificate", _ec.certPem}, {"key", _ec.keyPem}};
    // Parsed with exceptions on: if signing failed and answered an empty text, the test stops here
    // instead of running the table on a useless signature.
    json good = json::parse(sonvekGenerateSignature(block.data(), block.size(), req.dump().c_str()));
    const std::string sig = good["signature"];

    // A null line means that no particular log text is required for that row.
    struct Case { const char* what; std::string doc; int rc; const char* line; };
    // INVALID_PARAMETERS stands for a document or certificate that cannot be read. Once the
    // certificate opens, anything wrong with the signature, even its absence, gives
    // GENERAL_FAILURE.
    const Case cases[] = {
        {"not JSON", "{\"certificate\":", SONVEK_RESULT_INVALID_PARAMETERS, "cannot deserialize '{\"certificate\":'"},
        {"empty text", "", SONVEK_RESULT_INVALID_PARAMETERS, "cannot deserialize ''"},
        // A certificate inside received data is never read from a file, even one that holds the signer's.
        {"certificate as a file reference", json({{"certificate", "@file://" + _ec.certFile}, {"signature", sig}}).dump(),
         SONVEK_RESULT_INVALID_PARAMETERS, "verifier cannot open certificate from"},
        {"certificate as a bare path", json({{"certificate", "@" + _ec.certFile}, {"signature", sig}}).dump(),
         SONVEK_RESULT_INVALID_PARAMETERS, "verifier cannot open certificate from"},
        {"no certificate", json({{"signature", sig}}).dump(), SONVEK_RESULT_INVALID_PARAMETERS,
         "verifier cannot open certificate from"},
        {"signature not hex", json({{"certificate", _ec.certPem}, {"signature", "XYZW"}}).dump(),
         SONVEK_RESULT_GENERAL_FAILURE, nullptr},
        {"signature of odd length", json({{"certificate", _ec.certPem}, {"signature", sig + "0"}}).dump(),
         SONVEK_RESULT_GENERAL_FAILURE, nullptr},
        {"no signature", json({{"certificate", _ec.certPem}}).dump(), SONVEK_RESULT_GENERAL_FAILURE, nullptr},
        {"another certificate", json({{"certificate", _rsa.certPem}, {"signature", sig}}).dump(),
         SONVEK_RESULT_GENERAL_FAILURE, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new logger for each row, so the count of 1 belongs to that row alone.
        CapturingLogger log;
        EXPECT_EQ(c.rc, sonvekVerifySignature(block.data(), block.size(), c.doc.c_str()));
        if (c.line != nullptr)
        {
            EXPECT_EQ(1u, log.count(c.line));
        }
    }
    // Control after the table: the unspoilt document still verifies, so the refusals came from the
    // changes and left nothing behind.
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekVerifySignature(block.data(), block.size(), good.dump().c_str()));
}

TEST_F(ApiCryptoTest, SigningRequestsThatFailAnswerEmptyAndNeverLogTheKey)
{
    const std::vector<uint8_t> block = pattern(10);
    // Key-like text ending in a marker word, so that a leak of it into any log line can be found
    // by searching for that word.
    const std::string secret = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSECRET";
    struct Case { const char* what; std::string req; bool logged; };
    // The first row lacks its closing brace, so parsing fails while the text already holds the
    // key; that is where an error message quoting its input would reveal it.
    const Case cases[] = {
        {"request that does not parse", "{\"certificate\":\"x\",\"key\":\"" + secret + "\"", true},
        {"key that does not load", json({{"certificate", _ec.certPem}, {"key", secret}}).dump(), false},
        {"key of another certificate", json({{"certificate", _ec.certPem}, {"key", _rsa.keyPem}}).dump(), false},
        {"no key", json({{"certificate", _ec.certPem}}).dump(), false},
        {"missing file", json({{"certificate", "@file://" + _dir + "/none.pem"}, {"key", _ec.keyPem}}).dump(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CapturingLogger log;
        // A failure is told by an empty string, not a null pointer, so callers can read the result
        // without a null check.
        EXPECT_STREQ("", sonvekGenerateSignature(block.data(), block.size(), c.req.c_str()));
        EXPECT_EQ(0u, log.count("SECRET"));
        // Only the unparsable request logs this line, and exactly once; the others parse and fail
        // later.
        EXPECT_EQ(c.logged ? 1u : 0u, log.count("cannot deserialize"));
    }
}

TEST_F(ApiCryptoTest, StoreReferencesInASigningRequestComeBackAsTheElementsPem)
{
    // This is the store the library itself looks references up in, so what is put there is visible
    // to the signing call below.
    CertStore* cs = g_globalVars->certStore;
    ASSERT_TRUE(cs->create((_dir + "/library.store").c_str(), "00112233"));
    ASSERT_TRUE(cs->putElementsFromPem("signer", _rsa.certPem.c_str(), _rsa.keyPem.c_str(), ""));
    const std::vector<uint8_t> block = pattern(100);
    // One element holds both certificate and key, so the same name serves both fields.
    json req = {{"certificate", "@certstore://signer"}, {"key", "@certstore://signer"}};
    std::string text = sonvekGenerateSignature(block.data(), block.size(), req.dump().c_str());
    // Emptied before the assertions, which leave the test when they fail, so the element does not
    // stay in the shared store. The text is already a copy, and verifying it needs no store.
    cs->clear();
    json doc = json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    EXPECT_EQ(_rsa.certPem, doc["certificate"].get<std::string>());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekVerifySignature(block.data(), block.size(), text.c_str()));
}
