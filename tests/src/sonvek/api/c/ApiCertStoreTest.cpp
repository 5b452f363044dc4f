/*
 * Tests the library's certificate store and certificate descriptions through its C calls, with the
 * openssl command making the certificates and serving as the reference. The library holds one open
 * store per process, so the fixture closes it around each test and gives the test its own
 * directory for store files. What a test changes is read back through the JSON descriptor, through
 * a query of the file, or by running this same program again as a second process that prints what
 * it finds. The key material is made once per suite and shared read-only.
 */
#include "CapturingLogger.h"
#include "GlobalVars.h"
#include "NetTestSupport.h"
#include "SonvekApiLifecycle.h"
#include "SonvekInterface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

using nlohmann::json;

namespace
{
    // A second process (this program run again) opens a store file and prints what it holds.
    constexpr const char* PEEK_FILE_ENV = "SV_CERTSTORE_PEEK_FILE";
    constexpr const char* PEEK_PASSWORD_ENV = "SV_CERTSTORE_PEEK_PASSWORD";
    // Stands before and after the JSON that the second process prints, so that peek() can cut it
    // out of the test runner's own output.
    constexpr const char* PEEK_MARK = "@@peek@@";

    // Two different passwords: a store made with one is opened with the other to provoke a
    // refusal.
    const char* PASSWORD = "0a1b2c3d";
    const char* OTHER_PASSWORD = "ffee";

    // Reads the bytes unchanged, for comparing store files exactly. A file that cannot be opened
    // gives an empty string and no error, so callers that need the content have to check for it.
    std::string readFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // Folds stderr into the result so that a failing command shows its message. A failure is
    // recorded but does not stop the caller, which goes on with whatever output there was.
    std::string sh(const std::string& cmd)
    {
        int status = -1;
        std::string out = commandOutputStatus(cmd + " 2>&1", &status);
        EXPECT_EQ(0, status) << cmd << "\n" << out;
        return out;
    }

    // Parsing throws on text that is not JSON, so a malformed descriptor fails the test that asked
    // for it.
    json descriptor()
    {
        return json::parse(sonvekGetCertStoreDescriptor());
    }

    // Keeps the order of the array, so comparing with a literal list checks the order of the
    // elements and that there are no extra ones.
    std::vector<std::string> ids(const json& d)
    {
        std::vector<std::string> v;
        for (const json& c : d["certificates"])
            v.push_back(c["id"].get<std::string>());
        return v;
    }

    // The result points into d and is valid only while d lives. A temporary such as descriptor()
    // lasts to the end of the full expression, which is enough inside a single EXPECT_EQ. An id
    // that is not there gives null.
    const json* element(const json& d, const std::string& id)
    {
        for (const json& c : d["certificates"])
            if (c["id"] == id)
                return &c;
        return nullptr;
    }

    // Brings serials and fingerprints to one spelling whatever their separators and case: "0a:1b"
    // and "0A1B" both become "0A1B".
    std::string upperNoColons(std::string s)
    {
        s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast through unsigned char.
        for (char& c : s)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
    }

    // Certificates, keys and PKCS#12 bundles made by the openssl command, once for the program.
    struct Material
    {
        std::string dir;
        std::string caCert, caKey, leafCert, leafKey, p12, p12Legacy, leafKeyPath, leafCertPath, caCertPath;

        Material()
        {
            // mkdtemp writes the final name over the X characters, so the template has to be a
            // writable array and not a literal.
            char tmpl[] = "/tmp/sv_certstore_XXXXXX";
            dir = mkdtemp(tmpl);
            // The steps are chained with &&, so the first failure leaves the later files unmade.
            // The root has an elliptic curve key and the leaf an RSA key, which makes the root's
            // key a sure mismatch for the leaf certificate. The fixed serial 0x0a1b2c3d4e is
            // looked for again in the descriptor test.
            sh("cd " + dir +
               " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key"
               " && openssl req -new -x509 -key ca.key -subj '/C=CA/O=Sonvek Test/CN=Test Root' -days 30 -out ca.pem"
               " && openssl genrsa -out leaf.key 2048"
               " && openssl req -new -key leaf.key -subj '/C=CA/ST=Ontario/O=Sonvek Test/CN=leaf.example' -out leaf.csr"
               " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x0a1b2c3d4e -days 20 -out leaf.pem"
               " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -passout pass:bundle-pw -out leaf.p12"
               " && openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -passout pass:bundle-pw -out leaf-legacy.p12");
            // The paths are kept beside the texts because some checks hand the file itself to
            // openssl or to the library as a reference.
            caCertPath = dir + "/ca.pem";
            leafCertPath = dir + "/leaf.pem";
            leafKeyPath = dir + "/leaf.key";
            caCert = readFile(caCertPath);
            caKey = readFile(dir + "/ca.key");
            leafCert = readFile(leafCertPath);
            leafKey = readFile(leafKeyPath);
            p12 = readFile(dir + "/leaf.p12");
            p12Legacy = readFile(dir + "/leaf-legacy.p12");
        }
        ~Material() { commandOutput("rm -rf '" + dir + "'"); }

        // openssl's fingerprint of a PEM text, as "AB:CD:..".
        std::string fingerprint(const std::string& pem) const
        {
            // One scratch file is overwritten by each call. The unnamed stream is destroyed at the
            // end of its statement, which flushes and closes the file before openssl reads it.
            std::string path = dir + "/fp.pem";
            std::ofstream(path) << pem;
            std::string out = sh("openssl x509 -noout -fingerprint -sha1 -in " + path);
            // A SHA-1 digest has 20 bytes, so its text is 40 hex digits and 19 colons, 59
            // characters. Taking just these after the '=' also drops the newline.
            return out.substr(out.find('=') + 1, 40 + 19);
        }
    };

    // Created by the suite's setup and not as a static object, so the second process, which runs
    // only a plain TEST, does not generate keys of its own.
    Material* g_material = nullptr;

    class ApiCertStoreTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            ASSERT_TRUE(SonvekApi::libraryInit());
            g_material = new Material();
        }
        static void TearDownTestSuite()
        {
            // Deleting the material also removes its temporary directory; clearing the pointer
            // leaves nothing dangling.
            delete g_material;
            g_material = nullptr;
        }

        void SetUp() override
        {
            // An empty bundle means that the openssl chain stopped early, and the test ends here
            // instead of failing later in a library call.
            ASSERT_FALSE(m().p12.empty());
            char tmpl[] = "/tmp/sv_certstore_case_XXXXXX";
            _dir = mkdtemp(tmpl);
            // The open store belongs to the process and not to the fixture, so one left over from
            // elsewhere is closed before the test begins. Closing with no store open is answered
            // with OK.
            sonvekCloseCertStore();
        }
        void TearDown() override
        {
            // The store is closed before the directory holding its file is removed.
            sonvekCloseCertStore();
            commandOutput("rm -rf '" + _dir + "'");
        }

        const Material& m() const { return *g_material; }
        std::string file(const char* name) const { return _dir + "/" + name; }

        // What a second process finds in a store file.
        json peek(const std::string& path, const std::string& password)
        {
            // Starts as a failure, so the result counts only if the command reports a zero status.
            int status = -1;
            // The variables are set in front of the command, so only the child gets them. The path
            // uses this process's id because /proc/self would be resolved by the process that
            // opens it, which is the shell or its child and not this program. The filter limits
            // the child to the one printing test.
            std::string out = commandOutputStatus(std::string(PEEK_FILE_ENV) + "='" + path + "' " + PEEK_PASSWORD_ENV + "='" + password +
                                 "' /proc/" + std::to_string(getpid()) +
                                 "/exe --gtest_filter=CertStoreSecondProcess.PrintsTheStore 2>&1",
                                                  &status);
            size_t a = out.find(PEEK_MARK);
            size_t b = out.rfind(PEEK_MARK);
            // Finding the same position from both ends means a single mark, so the output was cut
            // short. This and a failed child give a null value; a wrong password ends here,
            // because the child's assertion on opening makes it exit with a nonzero status.
            if (status != 0 || a == std::string::npos || a == b)
                return json();
            a += strlen(PEEK_MARK);
            // With exceptions turned off, bad JSON gives a discarded value, which is neither an
            // object nor null. The callers' is_object() check catches it along with the null from
            // above.
            return json::parse(out.substr(a, b - a), nullptr, false);
        }

        std::string _dir;
    };
}

// Run by peek() only: a process of its own opens the file the parent names and prints its descriptor.
TEST(CertStoreSecondProcess, PrintsTheStore)
{
    const char* fn = getenv(PEEK_FILE_ENV);
    // In an ordinary run of the whole program the variable is not set and the test is skipped.
    if (fn == nullptr)
        GTEST_SKIP() << "run by the store tests as a second process";
    ASSERT_TRUE(SonvekApi::libraryInit());
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekOpenCertStore(fn, getenv(PEEK_PASSWORD_ENV)));
    printf("%s%s%s\n", PEEK_MARK, sonvekGetCertStoreDescriptor(), PEEK_MARK);
}

// Without an open store every describing call answers the empty form and every changing call -4.
TEST_F(ApiCertStoreTest, ClosedStoreAnswersEmptyAndRefusesChanges)
{
    // Kept as the reference: after a store has been filled and closed, the descriptor must equal
    // this one again, with nothing left over from the store.
    json empty = descriptor();
    EXPECT_EQ("", empty["id"]);
    EXPECT_EQ("", empty["fileName"]);
    EXPECT_EQ(0, empty["version"]);
    EXPECT_EQ(0, empty["flags"]);
    EXPECT_TRUE(empty["certificates"].empty());
    EXPECT_TRUE(empty["kvp"].empty());
    EXPECT_STREQ("", sonvekGetCertStoreCertificatePem("anything"));

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(file("a.store").c_str(), PASSWORD));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("ca", m().caCert.c_str(), "", ""));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekCloseCertStore());
    // The second close finds no store open and still answers OK.
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekCloseCertStore());
    EXPECT_EQ(empty, descriptor());

    // A copy, because the PKCS#12 call takes a pointer to non-const bytes and the shared material
    // is const.
    std::string p12 = m().p12;
    struct Refused
    {
        const char* what;
        int rc;
    };
    // The calls run while the table is being initialised, in row order, so all five are done
    // before the loop looks at the first result. The tags, delete and import rows name an element
    // that is in the file, so a missing element is no explanation for their refusal.
    const Refused refused[] = {
        {"put pem", sonvekSetCertStoreCertificatePem("x", m().caCert.c_str(), nullptr, nullptr)},
        {"put p12", sonvekSetCertStoreCertificateP12("x", reinterpret_cast<uint8_t*>(&p12[0]), p12.size(),
                                                     "bundle-pw", "")},
        {"tags", sonvekSetCertStoreCertificateTags("ca", "t")},
        {"delete", sonvekDeleteCertStoreCertificate("ca")},
        {"import", sonvekImportCertStoreElementFromCertStore("y", "ca", file("a.store").c_str(), PASSWORD, "")},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, r.rc) << r.what;
    EXPECT_STREQ("", sonvekGetCertStoreCertificatePem("ca"));
    // The refusals wrote nothing: the file still holds what it held.
    EXPECT_EQ((std::vector<std::string>{"ca"}), ids(json::parse(sonvekQueryCertStoreContents(file("a.store").c_str(), PASSWORD))));
}

// The life of one store: elements from PEM and PKCS#12, tags, delete, each saved at once and seen by
// a second process; the certificates read back are the ones openssl made.
TEST_F(ApiCertStoreTest, ElementsPersistAndMatchWhatOpensslMade)
{
    // A store cannot be created without a password, whether it is empty or null.
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekCreateCertStore(file("nopw.store").c_str(), ""));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekCreateCertStore(file("nopw.store").c_str(), nullptr));

    std::string fn = file("life.store");
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(fn.c_str(), PASSWORD));
    json d = descriptor();
    EXPECT_EQ(fn, d["fileName"]);
    EXPECT_TRUE(d["certificates"].empty());

    // An empty key text stores the certificate alone, which shows later as hasPrivateKey being
    // false.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("root", m().caCert.c_str(), "", "-cadefault"));
    ASSERT_EQ(SONVEK_RESULT_OK,
              sonvekSetCertStoreCertificatePem("leaf-pem", m().leafCert.c_str(), m().leafKey.c_str(), "a,b"));
    std::string p12 = m().p12;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificateP12("leaf-p12", reinterpret_cast<uint8_t*>(&p12[0]),
                                                                 p12.size(), "bundle-pw", "from-p12"));

    // Bad input is refused and changes nothing.
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekSetCertStoreCertificateP12("bad", reinterpret_cast<uint8_t*>(&p12[0]),
                                                                              p12.size(), "wrong-pw", ""));
    // The certificate is valid and so is the key, but the key belongs to the root, so the pair is
    // refused.
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
              sonvekSetCertStoreCertificatePem("bad", m().leafCert.c_str(), m().caKey.c_str(), ""));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekSetCertStoreCertificatePem("bad", "not a certificate", "", ""));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekSetCertStoreCertificatePem("", m().caCert.c_str(), "", ""));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekSetCertStoreCertificateTags("nobody", "x"));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekDeleteCertStoreCertificate("nobody"));

    d = descriptor();
    // Elements come in the order they were added. The exact list also shows that none of the
    // refused calls left an element named "bad" or an empty id behind.
    EXPECT_EQ((std::vector<std::string>{"root", "leaf-pem", "leaf-p12"}), ids(d));
    EXPECT_FALSE((*element(d, "root"))["hasPrivateKey"].get<bool>());
    EXPECT_TRUE((*element(d, "leaf-pem"))["hasPrivateKey"].get<bool>());
    EXPECT_TRUE((*element(d, "leaf-p12"))["hasPrivateKey"].get<bool>());
    EXPECT_EQ("a,b", (*element(d, "leaf-pem"))["tags"]);
    // Fingerprints compare the encoded certificates themselves, so differences in the PEM text
    // around them would not matter.
    EXPECT_EQ(m().fingerprint(m().caCert), m().fingerprint((*element(d, "root"))["certificatePem"]));

    std::string leafFp = m().fingerprint(m().leafCert);
    EXPECT_EQ(leafFp, m().fingerprint(sonvekGetCertStoreCertificatePem("leaf-p12")));
    EXPECT_EQ(leafFp, m().fingerprint(sonvekGetCertStoreCertificatePem("leaf-pem")));
    // Ids are matched with their case: "LEAF-PEM" does not find "leaf-pem".
    EXPECT_STREQ("", sonvekGetCertStoreCertificatePem("LEAF-PEM"));

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificateTags("leaf-p12", "retagged"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekDeleteCertStoreCertificate("leaf-pem"));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekDeleteCertStoreCertificate("leaf-pem"));

    // This process has not closed the store, so whatever the child reads was written by the
    // changing calls themselves and not on closing.
    json seen = peek(fn, PASSWORD);
    // Fatal, because the lines below dereference elements of this value.
    ASSERT_TRUE(seen.is_object()) << seen;
    EXPECT_EQ((std::vector<std::string>{"root", "leaf-p12"}), ids(seen));
    EXPECT_EQ("retagged", (*element(seen, "leaf-p12"))["tags"]);
    EXPECT_EQ("-cadefault", (*element(seen, "root"))["tags"]);
    EXPECT_TRUE((*element(seen, "leaf-p12"))["hasPrivateKey"].get<bool>());
    EXPECT_EQ(leafFp, m().fingerprint((*element(seen, "leaf-p12"))["certificatePem"]));
    // The other process sees nothing with a wrong password.
    EXPECT_TRUE(peek(fn, OTHER_PASSWORD).is_null());
}

// A bundle made with -legacy (RC2-40 certificate bag, 3DES key bag) is refused: this library reads
// only what OpenSSL's default provider reads and does not load the legacy one for weak ciphers.
TEST_F(ApiCertStoreTest, LegacyPkcs12IsRefusedAndTheStoreKeepsItsContents)
{
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(file("legacy.store").c_str(), PASSWORD));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("root", m().caCert.c_str(), "", ""));
    // Taken after the last successful change, so any rewrite caused by the refused bundle would
    // show as a difference in the bytes.
    std::string before = readFile(file("legacy.store"));

    std::string legacy = m().p12Legacy;
    {
        // Kept in a scope of its own so that it captures only what the refused call logs.
        CapturingLogger log;
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
                  sonvekSetCertStoreCertificateP12("old", reinterpret_cast<uint8_t*>(&legacy[0]), legacy.size(),
                                                   "bundle-pw", ""));
        // A wrong password gives the same result code, so only the logged reason shows that the
        // bundle was refused for its algorithms.
        EXPECT_EQ(1u, log.count("Certificate and/or keys could not be loaded [PKCS12_parse() failed: unsupported"));
    }
    EXPECT_EQ((std::vector<std::string>{"root"}), ids(descriptor()));
    EXPECT_EQ(before, readFile(file("legacy.store")));

    // The same certificate and key re-exported with today's defaults import.
    std::string p12 = m().p12;
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificateP12("new", reinterpret_cast<uint8_t*>(&p12[0]), p12.size(),
                                                                 "bundle-pw", ""));
}

// Opening: a wrong password closes the store, a file that cannot be read leaves it as it was, and a
// store set from memory has no file to save to until one is named.
TEST_F(ApiCertStoreTest, OpenAndSetFromMemoryKeepOrDropTheStoreAsTheFailureSays)
{
    std::string fn = file("open.store");
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(fn.c_str(), PASSWORD));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("root", m().caCert.c_str(), "", ""));
    std::string image = readFile(fn);
    // Makes sure that the 97 bytes used below are a real truncation: substr would quietly return
    // the whole image if it were no longer than that.
    ASSERT_GT(image.size(), 98u);

    // Unreadable files leave the open store open.
    std::ofstream(file("short.store"), std::ios::binary) << image.substr(0, 97);
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekOpenCertStore(file("missing.store").c_str(), PASSWORD));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekOpenCertStore(file("short.store").c_str(), PASSWORD));
    EXPECT_EQ((std::vector<std::string>{"root"}), ids(descriptor()));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.data());
    // The same truncation and a null pointer, this time through the call that takes an image from
    // memory. Neither may disturb the open store.
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekSetCertStore(bytes, 97, PASSWORD));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekSetCertStore(nullptr, image.size(), PASSWORD));
    EXPECT_EQ(fn, descriptor()["fileName"]);
    // Changing a tag after the failed opens shows that the store kept its file and password: the
    // new tag is read back from disk further down.
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificateTags("root", "still-saved"));

    // A read but refused image (wrong password, a flipped payload byte) closes it.
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekOpenCertStore(fn.c_str(), OTHER_PASSWORD));
    EXPECT_TRUE(descriptor()["certificates"].empty());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekOpenCertStore(fn.c_str(), PASSWORD));
    EXPECT_EQ("still-saved", (*element(descriptor(), "root"))["tags"]);
    std::string flipped = readFile(fn);
    // XOR with 0x40 inverts one bit, so the byte differs from the original whatever its value was.
    flipped[flipped.size() - 3] ^= 0x40;
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
              sonvekSetCertStore(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size(), PASSWORD));
    EXPECT_TRUE(descriptor()["certificates"].empty());

    // From memory: the contents, no file; a change stays in memory and answers -4.
    image = readFile(fn);
    ASSERT_EQ(SONVEK_RESULT_OK,
              sonvekSetCertStore(reinterpret_cast<const uint8_t*>(image.data()), image.size(), PASSWORD));
    json d = descriptor();
    // An image carries no path, so the store has contents but nowhere to save them.
    EXPECT_EQ("", d["fileName"]);
    EXPECT_EQ((std::vector<std::string>{"root"}), ids(d));
    // The failure here is that of saving. The element has been added in memory, as the next check
    // shows, so this result does not mean that nothing changed. The file the image came from stays
    // as it was.
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
              sonvekSetCertStoreCertificatePem("leaf", m().leafCert.c_str(), m().leafKey.c_str(), ""));
    EXPECT_EQ((std::vector<std::string>{"root", "leaf"}), ids(descriptor()));
    EXPECT_EQ(image, readFile(fn));
}

// Another store file is described and copied from without being opened or written; the library
// store is untouched by the description.
TEST_F(ApiCertStoreTest, QueryAndImportReadAnotherFileOnly)
{
    std::string src = file("src.store");
    // The source gets a different password from the destination, so a mix-up of the two would fail
    // the calls below.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(src.c_str(), OTHER_PASSWORD));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("keyless", m().caCert.c_str(), "", "t1"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("keyed", m().leafCert.c_str(), m().leafKey.c_str(), ""));
    std::string srcBytes = readFile(src);

    std::string fn = file("dst.store");
    // Creating the destination makes it the library's store in place of the source, which from
    // here on is reached only by its path.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(fn.c_str(), PASSWORD));
    std::string before = sonvekGetCertStoreDescriptor();

    json q = json::parse(sonvekQueryCertStoreContents(src.c_str(), OTHER_PASSWORD));
    EXPECT_EQ(src, q["fileName"]);
    EXPECT_EQ((std::vector<std::string>{"keyless", "keyed"}), ids(q));
    {
        CapturingLogger log;
        // Both failures give the same empty text, so the log is what names the file that could not
        // be loaded, once for each.
        EXPECT_STREQ("", sonvekQueryCertStoreContents(src.c_str(), PASSWORD));
        EXPECT_STREQ("", sonvekQueryCertStoreContents(file("missing.store").c_str(), OTHER_PASSWORD));
        EXPECT_EQ(1u, log.count("cannot load certificate store '" + src + "'"));
        EXPECT_EQ(1u, log.count("cannot load certificate store '" + file("missing.store") + "'"));
    }
    EXPECT_EQ(before, sonvekGetCertStoreDescriptor());

    struct Import
    {
        const char* id;
        const char* srcId;
        const char* password;
        int rc;
    };
    // The password in each row is the one for the source file; the destination is already open.
    // The rows cover a copy with and without a private key, a wrong password, an unknown source id
    // and an empty new id.
    const Import imports[] = {
        {"copy-keyed", "keyed", OTHER_PASSWORD, SONVEK_RESULT_OK},
        {"copy-keyless", "keyless", OTHER_PASSWORD, SONVEK_RESULT_OK},
        {"wrong-password", "keyed", PASSWORD, SONVEK_RESULT_GENERAL_FAILURE},
        {"no-such-element", "nobody", OTHER_PASSWORD, SONVEK_RESULT_GENERAL_FAILURE},
        {"", "keyed", OTHER_PASSWORD, SONVEK_RESULT_GENERAL_FAILURE},
    };
    for (const Import& i : imports)
        EXPECT_EQ(i.rc, sonvekImportCertStoreElementFromCertStore(i.id, i.srcId, src.c_str(), i.password, "imported"))
            << i.id;
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
              sonvekImportCertStoreElementFromCertStore("x", "keyed", file("missing.store").c_str(), OTHER_PASSWORD, ""));

    json seen = peek(fn, PASSWORD);
    ASSERT_TRUE(seen.is_object());
    // Just the two successful rows are there, in table order, so the refused imports wrote no
    // element.
    EXPECT_EQ((std::vector<std::string>{"copy-keyed", "copy-keyless"}), ids(seen));
    EXPECT_TRUE((*element(seen, "copy-keyed"))["hasPrivateKey"].get<bool>());
    EXPECT_FALSE((*element(seen, "copy-keyless"))["hasPrivateKey"].get<bool>());
    EXPECT_EQ("imported", (*element(seen, "copy-keyless"))["tags"]);
    EXPECT_EQ(srcBytes, readFile(src));
}

// A certificate given by reference is stored as the certificate itself: the store still holds it
// when the file is gone.
TEST_F(ApiCertStoreTest, ReferencesAreStoredAsTheTextTheyName)
{
    std::string cert = file("leaf.pem");
    std::string key = file("leaf.key");
    std::ofstream(cert) << m().leafCert;
    std::ofstream(key) << m().leafKey;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(file("ref.store").c_str(), PASSWORD));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("leaf", ("@file://" + cert).c_str(), ("@" + key).c_str(), ""));
    // This reference names an element of the open store itself, so "leaf" has to be stored first.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("again", "@certstore://leaf", "", ""));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE,
              sonvekSetCertStoreCertificatePem("nokey", m().leafCert.c_str(), ("@file://" + file("none.key")).c_str(), ""));
    // With the files gone before the query, the text can only come from the store file.
    commandOutput("rm -f '" + cert + "' '" + key + "'");

    json d = json::parse(sonvekQueryCertStoreContents(file("ref.store").c_str(), PASSWORD));
    EXPECT_EQ((std::vector<std::string>{"leaf", "again"}), ids(d));
    EXPECT_EQ(m().leafCert, (*element(d, "leaf"))["certificatePem"]);
    EXPECT_EQ(m().leafCert, (*element(d, "again"))["certificatePem"]);
    EXPECT_TRUE((*element(d, "leaf"))["hasPrivateKey"].get<bool>());
}

// Descriptions agree with openssl x509 field by field; several certificates come in text order, a
// block that does not parse is left out, no certificate gives the empty text.
TEST_F(ApiCertStoreTest, CertificateDescriptorsAgreeWithOpenssl)
{
    // Correctly framed as PEM, but with content that is no certificate.
    std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    // The bad block stands between the two good ones, so the reader has to go on past it: three
    // blocks give two descriptors.
    std::string two = m().leafCert + garbage + m().caCert;

    // The single form describes the first certificate of the text, hence the comparison with
    // all[0].
    json first = json::parse(sonvekGetCertificateDescriptorFromPem(two.c_str()));
    json all = json::parse(sonvekGetArrayOfCertificateDescriptorsFromPem(two.c_str()));
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(first, all[0]);

    // In the same order as the certificates in the joined text, since one index serves both.
    const std::string paths[] = {m().leafCertPath, m().caCertPath};
    for (size_t i = 0; i < 2; i++)
    {
        std::map<std::string, std::string> ossl;
        std::string out = sh("openssl x509 -noout -subject -issuer -serial -dates -fingerprint -sha1 -nameopt compat -in " +
                             paths[i]);
        // Splits the output into lines and each line at its first '=', as the names contain more
        // of them: "subject=/C=CA/O=..." gives the key "subject" and the value "/C=CA/O=...".
        size_t pos = 0;
        while (pos < out.size())
        {
            size_t eol = out.find('\n', pos);
            std::string line = out.substr(pos, eol - pos);
            // A last line without a newline is still taken, and moving to the end of the text then
            // stops the loop.
            pos = (eol == std::string::npos) ? out.size() : eol + 1;
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                ossl[line.substr(0, eq)] = line.substr(eq + 1);
        }
        const json& d = all[i];
        EXPECT_EQ(ossl["subject"], d["subject"]);
        EXPECT_EQ(ossl["issuer"], d["issuer"]);
        EXPECT_EQ(upperNoColons(ossl["serial"]), upperNoColons(d["serial"]));
        EXPECT_EQ(ossl["notBefore"], d["notBefore"]);
        EXPECT_EQ(ossl["notAfter"], d["notAfter"]);
        EXPECT_EQ(upperNoColons(ossl["sha1 Fingerprint"]), upperNoColons(d["fingerprint"]));
        // The version is not among the fields printed above, so it is taken from the full text
        // form.
        std::string text = sh("openssl x509 -noout -text -in " + paths[i]);
        size_t v = text.find("Version: ");
        ASSERT_NE(std::string::npos, v);
        // The label "Version: " is 9 characters long, and atoi stops at the first character that
        // is no digit, so "Version: 3 (0x2)" gives 3.
        EXPECT_EQ(atoi(text.c_str() + v + 9), d["version"].get<int>());
    }
    // The serial given to openssl when the leaf was signed, with its leading zero digit kept.
    EXPECT_EQ("0A1B2C3D4E", upperNoColons(all[0]["serial"]));
    EXPECT_FALSE(all[0]["selfSigned"].get<bool>());
    EXPECT_TRUE(all[1]["selfSigned"].get<bool>());
    // Collects every CN entry, so the comparison also fails if the name is listed twice.
    json cn = json::array();
    for (const json& e : all[0]["subjectElements"])
        if (e["name"] == "CN") cn.push_back(e["value"]);
    EXPECT_EQ(json::array({"leaf.example"}), cn);
    EXPECT_EQ(m().leafCert, all[0]["certificatePem"]);
    EXPECT_NE(std::string::npos, all[0]["publicKeyPem"].get<std::string>().find("BEGIN PUBLIC KEY"));

    // References from the host resolve here.
    EXPECT_EQ(first, json::parse(sonvekGetCertificateDescriptorFromPem(("@file://" + m().leafCertPath).c_str())));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateCertStore(file("d.store").c_str(), PASSWORD));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekSetCertStoreCertificatePem("leaf", m().leafCert.c_str(), "", ""));
    // The file, the store element and the plain text must all lead to the same description.
    EXPECT_EQ(first, json::parse(sonvekGetCertificateDescriptorFromPem("@certstore://leaf")));

    // The last entry is asked for while a store is open, so it tests an unknown id and not a
    // closed store.
    const char* nothing[] = {nullptr, "", "no certificate here", garbage.c_str(), "@certstore://nobody"};
    for (const char* t : nothing)
    {
        EXPECT_STREQ("", sonvekGetCertificateDescriptorFromPem(t)) << (t ? t : "null");
        // The array form also answers with the empty text here and not with "[]", so a caller has
        // to check for that before parsing.
        EXPECT_STREQ("", sonvekGetArrayOfCertificateDescriptorsFromPem(t)) << (t ? t : "null");
    }
}
