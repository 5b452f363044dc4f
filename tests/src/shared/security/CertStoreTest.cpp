#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CertStore.h"
#include "Crypto.h"
#include "FsyncRecorder.h"
#include "SecurityTestSupport.h"
#include "TlsTestCertificates.h"

using namespace SecurityTest;
using json = nlohmann::json;

namespace
{
    constexpr const char* PASSWORD = "00112233445566778899AABBCCDDEEFF";

    std::string checkerPath()
    {
        return std::string(SV_TEST_SOURCE_DIR) + "/../../../tools/certstore_check.py";
    }

    std::string shellQuote(const std::string& s)
    {
        std::string q = "'";
        for (char c : s)
            q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    // The independent reader: the decrypted content, or a discarded value when it refuses the file.
    json toolRead(const std::string& fn, const std::string& password = PASSWORD)
    {
        std::string out;
        if (run("python3 " + checkerPath() + " read " + shellQuote(fn) + " " + shellQuote(password), &out) != 0)
            return json(json::value_t::discarded);
        return json::parse(out, nullptr, false);
    }

    void toolWrite(const std::string& fn, const json& content, const std::string& password = PASSWORD)
    {
        ASSERT_EQ(run("python3 " + checkerPath() + " write " + shellQuote(fn) + " " + shellQuote(password) + " " +
                      shellQuote(content.dump())),
                  0);
    }

    json descriptorOf(CertStore& cs, bool withPem = false)
    {
        ConfigurationObjects::CertStoreDescriptor d;
        if (!cs.getDescriptor(&d, withPem))
            return json(json::value_t::discarded);
        return json::parse(d.serialize(-1));
    }

    std::vector<std::string> idsOf(CertStore& cs)
    {
        std::vector<std::string> ids;
        json d = descriptorOf(cs);
        for (const json& c : d["certificates"])
            ids.push_back(c["id"]);
        return ids;
    }

    // The content as another store object reads it back from the file.
    json reread(const std::string& file)
    {
        CertStore cs;
        if (!cs.load(file.c_str(), PASSWORD))
            return json(json::value_t::discarded);
        return descriptorOf(cs);
    }

    size_t filesIn(const std::string& dir)
    {
        size_t n = 0;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] != '.')
                n++;
        }
        closedir(d);
        return n;
    }

    class CertStoreTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            initializeCrypto();
            _a = TlsTest::make({"element a"}).release();
            _b = TlsTest::make({"element b"}).release();
            _p12Dir = new TempDir();
            writeFile(_p12Dir->file("a.pem"), _a->pem);
            writeFile(_p12Dir->file("a.key"), _a->keyPem);
            ASSERT_EQ(0, run("openssl pkcs12 -export -in " + _p12Dir->file("a.pem") + " -inkey " +
                             _p12Dir->file("a.key") + " -passout pass:p12pw -out " + _p12Dir->file("a.p12")));
            _p12 = readBinaryFile(_p12Dir->file("a.p12"));
        }

        static void TearDownTestSuite()
        {
            delete _a;
            delete _b;
            delete _p12Dir;
        }

        std::string fn(const char* name) const { return _dir.file(name); }

        // A store file holding element "a" (with key, tags "tls,default") and "b" (no key).
        void makeStore(CertStore& cs, const std::string& file)
        {
            ASSERT_TRUE(cs.create(file.c_str(), PASSWORD));
            ASSERT_TRUE(cs.putElementsFromPem("a", _a->pem.c_str(), _a->keyPem.c_str(), "tls,default"));
            ASSERT_TRUE(cs.putElementsFromPem("b", _b->pem.c_str(), nullptr, nullptr));
        }

        TempDir _dir;
        static TlsTest::Cert* _a;
        static TlsTest::Cert* _b;
        static TempDir* _p12Dir;
        static std::vector<uint8_t> _p12;
    };

    TlsTest::Cert* CertStoreTest::_a = nullptr;
    TlsTest::Cert* CertStoreTest::_b = nullptr;
    TempDir* CertStoreTest::_p12Dir = nullptr;
    std::vector<uint8_t> CertStoreTest::_p12;
}

TEST_F(CertStoreTest, FileLayoutIsReadByTheIndependentTool)
{
    CertStore cs;
    makeStore(cs, fn("store.cs"));

    std::vector<uint8_t> bytes = readBinaryFile(fn("store.cs"));
    ASSERT_GT(bytes.size(), CERTSTORE_HEADER_SIZE);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16), "Sonvek CertStore");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 32), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(bytes[32], 1);
    EXPECT_EQ(bytes[33], 0);
    EXPECT_EQ((bytes.size() - CERTSTORE_HEADER_SIZE) % 16, 0u);

    json content = toolRead(fn("store.cs"));
    ASSERT_FALSE(content.is_discarded());
    json d = descriptorOf(cs);
    EXPECT_EQ(content["id"], d["id"]);
    EXPECT_EQ(content["id"].get<std::string>().size(), 38u) << "a new store gets a GUID id";
    ASSERT_EQ(content["certificates"].size(), 2u);
    EXPECT_EQ(content["certificates"][0], json({{"id", "a"}, {"certificatePem", _a->pem}, {"privateKeyPem", _a->keyPem},
                                                {"tags", "tls,default"}}));
    EXPECT_EQ(content["certificates"][1]["privateKeyPem"], "");
    EXPECT_EQ(content["kvp"], json::array());
    EXPECT_TRUE(toolRead(fn("store.cs"), "00").is_discarded()) << "the tool needs the right password too";

    CertStore other;
    ASSERT_TRUE(other.load(fn("store.cs").c_str(), PASSWORD));
    EXPECT_EQ(descriptorOf(other), d);
}

TEST_F(CertStoreTest, StoresWrittenByTheToolOpen)
{
    toolWrite(fn("tool.cs"), {{"id", ""},
                              {"certificates", {{{"id", "x"}, {"certificatePem", _a->pem}, {"tags", "t"}}}},
                              {"kvp", {{{"key", "k1"}, {"value", "v1"}}, {{"key", "k2"}, {"value", "v2"}}}}});
    CertStore cs;
    ASSERT_TRUE(cs.load(fn("tool.cs").c_str(), PASSWORD));
    json d = descriptorOf(cs);
    EXPECT_EQ(d["id"], "");
    EXPECT_EQ(d["certificates"][0], json({{"id", "x"}, {"hasPrivateKey", false}, {"tags", "t"}}));

    // Pairs change in memory only and reach the file with the next save.
    EXPECT_TRUE(cs.setKvp("k1", "changed"));
    EXPECT_TRUE(cs.setKvp("k2", ""));
    EXPECT_TRUE(cs.setKvp("absent", "value"));
    EXPECT_FALSE(cs.setKvp("", "value"));
    EXPECT_FALSE(cs.setKvp(nullptr, "value"));
    EXPECT_EQ(reread(fn("tool.cs"))["kvp"].size(), 2u);
    ASSERT_TRUE(cs.putElementTags("x", "u"));

    json content = toolRead(fn("tool.cs"));
    EXPECT_EQ(content["kvp"], json::array({{{"key", "k1"}, {"value", "changed"}}}));
    EXPECT_EQ(content["certificates"][0]["tags"], "u");
    EXPECT_EQ(content["id"].get<std::string>().size(), 38u) << "saved with an id of its own";

    struct Bad { const char* name; json cert; const char* logged; };
    const Bad bad[] = {
        {"empty id", {{"id", ""}, {"certificatePem", _a->pem}}, "Certificate has no ID"},
        {"empty certificate", {{"id", "y"}, {"certificatePem", ""}}, "Certificate has no content"},
        {"unparsable certificate", {{"id", "z"}, {"certificatePem", "garbage"}},
         "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'z'"},
    };
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.name);
        toolWrite(fn("bad.cs"), {{"id", "s"}, {"certificates", {b.cert}}, {"kvp", json::array()}});
        CapturingLogger log;
        EXPECT_FALSE(cs.load(fn("bad.cs").c_str(), PASSWORD));
        EXPECT_TRUE(log.contains(b.logged));
        EXPECT_TRUE(descriptorOf(cs).is_discarded()) << "a refused image leaves the store closed";
        std::string pem;
        EXPECT_FALSE(cs.loadCertificatePemIntoString("x", pem));
    }
}

TEST_F(CertStoreTest, EveryChangedByteIsRefused)
{
    CertStore writer;
    makeStore(writer, fn("store.cs"));
    const std::vector<uint8_t> image = readBinaryFile(fn("store.cs"));

    CertStore cs;
    for (size_t offset = 0; offset < image.size(); offset++)
    {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> changed = image;
        changed[offset] ^= 0x01;
        CapturingLogger log;
        ASSERT_FALSE(cs.setBuffer(changed.data(), static_cast<unsigned>(changed.size()), PASSWORD));
        const char* expected = (offset < 16) ? "Not an Sonvek CertStore"
                               : (offset == 32) ? "Unsupported certstore version"
                                                : "CertStore has been corrupted";
        ASSERT_TRUE(log.contains(expected));
    }
    ASSERT_TRUE(cs.setBuffer(image.data(), static_cast<unsigned>(image.size()), PASSWORD));
    EXPECT_EQ(idsOf(cs), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CertStoreTest, PasswordsAndSizes)
{
    CertStore cs;
    makeStore(cs, fn("store.cs"));
    const std::vector<uint8_t> image = readBinaryFile(fn("store.cs"));

    {
        CapturingLogger log;
        EXPECT_FALSE(cs.load(fn("store.cs").c_str(), "FFEEDDCCBBAA99887766554433221100"));
        EXPECT_TRUE(log.contains("Cannot decrypt certstore") || log.contains("CertStore is corrupted"));
        EXPECT_FALSE(log.contains("CertStore has been corrupted")) << "the digest involves no key";
    }
    for (const char* pw : {"001", "zz"})
    {
        SCOPED_TRACE(pw);
        CapturingLogger log;
        EXPECT_FALSE(cs.load(fn("store.cs").c_str(), pw));
        EXPECT_TRUE(log.contains("Password failure"));
        CertStore fresh;
        EXPECT_FALSE(fresh.create(fn("new.cs").c_str(), pw));
        EXPECT_TRUE(log.contains("Password failure"));
    }
    for (const char* pw : {"", static_cast<const char*>(nullptr)})
    {
        CertStore fresh;
        EXPECT_FALSE(fresh.create(fn("empty-password.cs").c_str(), pw));
        EXPECT_TRUE(descriptorOf(fresh).is_discarded());
    }
    EXPECT_EQ(readBinaryFile(fn("empty-password.cs")).size(), 0u) << "no file for a refused create";

    // An old store saved without a password still opens, but is not saved again that way.
    toolWrite(fn("old.cs"), {{"id", "old"}, {"certificates", {{{"id", "o"}, {"certificatePem", _a->pem}}}},
                             {"kvp", json::array()}}, "");
    const std::vector<uint8_t> oldImage = readBinaryFile(fn("old.cs"));
    for (const char* pw : {"", static_cast<const char*>(nullptr)})
    {
        CapturingLogger log;
        ASSERT_TRUE(cs.load(fn("old.cs").c_str(), pw));
        EXPECT_TRUE(log.contains("no password"));
        EXPECT_FALSE(cs.putElementTags("o", "new tags"));
        EXPECT_EQ(readBinaryFile(fn("old.cs")), oldImage);
    }

    // Sizes: the header is read only from a buffer that holds it.
    {
        CapturingLogger log;
        writeFile(fn("short.cs"), image.data(), CERTSTORE_HEADER_SIZE - 1);
        EXPECT_FALSE(cs.load(fn("short.cs").c_str(), PASSWORD));
        EXPECT_TRUE(log.contains("Invalid certstore file size"));
        std::vector<uint8_t> tiny(image.begin(), image.begin() + 50);
        EXPECT_FALSE(cs.setBuffer(tiny.data(), static_cast<unsigned>(tiny.size()), PASSWORD));
        EXPECT_FALSE(cs.setBuffer(nullptr, 0, PASSWORD));
    }

    // The smallest store: a header whose digest covers the header alone.
    std::vector<uint8_t> headerOnly(image.begin(), image.begin() + CERTSTORE_HEADER_SIZE);
    Crypto::Digester dg;
    ASSERT_TRUE(dg.open() && dg.add(headerOnly.data(), CERTSTORE_DIGESTED_HEADER_BYTES) && dg.finalize());
    std::copy(dg.getDigest(), dg.getDigest() + CERTSTORE_DIGEST_SIZE, headerOnly.begin() + CERTSTORE_DIGESTED_HEADER_BYTES);
    writeFile(fn("empty.cs"), headerOnly.data(), headerOnly.size());
    ASSERT_TRUE(cs.load(fn("empty.cs").c_str(), PASSWORD));
    EXPECT_EQ(descriptorOf(cs)["certificates"], json::array());
}

TEST_F(CertStoreTest, SavesReplaceTheFileWhole)
{
    CertStore cs;
    makeStore(cs, fn("store.cs"));
    const std::vector<uint8_t> first = readBinaryFile(fn("store.cs"));
    ASSERT_TRUE(cs.save());
    const std::vector<uint8_t> second = readBinaryFile(fn("store.cs"));

    ASSERT_EQ(first.size(), second.size());
    auto range = [](const std::vector<uint8_t>& v, size_t from, size_t to) {
        return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
    };
    EXPECT_NE(range(first, 50, 66), range(second, 50, 66)) << "new IV";
    EXPECT_NE(range(first, 66, 98), range(second, 66, 98)) << "new digest";
    EXPECT_NE(range(first, 98, first.size()), range(second, 98, second.size())) << "new payload";
    EXPECT_EQ(filesIn(_dir.path()), 1u) << "no temporary file stays behind";

    writeFile(fn("copy.cs"), first.data(), first.size());
    CertStore other;
    EXPECT_TRUE(other.load(fn("copy.cs").c_str(), PASSWORD));

    // Content that cannot be rendered is not written over the store.
    {
        CapturingLogger log;
        EXPECT_FALSE(cs.putElementTags("a", "bad \xff\xfe tag"));
        EXPECT_EQ(readBinaryFile(fn("store.cs")), second);
    }
    ASSERT_TRUE(other.load(fn("store.cs").c_str(), PASSWORD));
    EXPECT_EQ(descriptorOf(other)["certificates"][0]["tags"], "tls,default");

    // A file in a directory that does not exist: logged, nothing written.
    CapturingLogger log;
    CertStore lost;
    EXPECT_FALSE(lost.create(fn("no/such/dir.cs").c_str(), PASSWORD));
    EXPECT_TRUE(log.contains("Cannot open '" + fn("no/such/dir.cs") + "' for writing"));

    // create over an existing file replaces it without reading it.
    writeFile(fn("junk.cs"), "not a store");
    CertStore fresh;
    ASSERT_TRUE(fresh.create(fn("junk.cs").c_str(), PASSWORD));
    EXPECT_EQ(reread(fn("junk.cs"))["certificates"], json::array());
}

// A file too large to be a store is refused before it is read, and the store open before stays open.
TEST_F(CertStoreTest, OversizedFilesAreRefusedBeforeReading)
{
    CertStore cs;
    makeStore(cs, fn("store.cs"));
    const std::vector<uint8_t> image = readBinaryFile(fn("store.cs"));

    struct Case
    {
        const char* name;
        size_t size;
        const char* logged;
    };
    const Case cases[] = {
        {"at the limit: read, then refused by its digest", CERTSTORE_MAX_FILE_SIZE, "CertStore has been corrupted"},
        {"one byte past the limit", CERTSTORE_MAX_FILE_SIZE + 1, "Invalid certstore file size"},
        {"far past the limit", 1024ULL * 1024 * 1024, "Invalid certstore file size"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A real header and, behind it, a sparse file: large on paper, cheap on the disk.
        const std::string big = fn("big.cs");
        writeFile(big, image.data(), CERTSTORE_HEADER_SIZE);
        ASSERT_EQ(0, truncate(big.c_str(), static_cast<off_t>(c.size)));

        CertStore other;
        makeStore(other, fn("other.cs"));
        CapturingLogger log;
        EXPECT_FALSE(other.load(big.c_str(), PASSWORD));
        EXPECT_TRUE(log.contains(c.logged));
        if (c.size > CERTSTORE_MAX_FILE_SIZE)
        {
            EXPECT_FALSE(log.contains("CertStore has been corrupted")) << "nothing was read";
            EXPECT_EQ(idsOf(other), (std::vector<std::string>{"a", "b"})) << "the open store stays open";
        }
    }
}

// After the new file takes the store's name, the directory holding the name is synced too.
TEST_F(CertStoreTest, SaveSyncsTheFileThenItsDirectory)
{
    const std::string file = fn("store.cs");
    CertStore cs;
    makeStore(cs, file);

    FsyncRecorder::start(file);
    ASSERT_TRUE(cs.putElementTags("a", "new tags"));
    const std::vector<FsyncRecorder::Record> records = FsyncRecorder::stop();

    struct stat fileSt;
    struct stat dirSt;
    ASSERT_EQ(0, stat(file.c_str(), &fileSt));
    ASSERT_EQ(0, stat(_dir.path().c_str(), &dirSt));
    size_t fileSync = records.size();
    size_t dirSync = records.size();
    for (size_t i = 0; i < records.size(); i++)
    {
        if (!records[i].isDirectory && records[i].ino == fileSt.st_ino && fileSync == records.size())
            fileSync = i;
        if (records[i].isDirectory && records[i].ino == dirSt.st_ino)
            dirSync = i;
    }
    ASSERT_LT(fileSync, records.size()) << "the new file was synced";
    ASSERT_LT(dirSync, records.size()) << "its directory was synced";
    EXPECT_LT(fileSync, dirSync);
    EXPECT_EQ(fileSt.st_ino, records[dirSync].watchedIno) << "the directory is synced after the rename";
}

TEST_F(CertStoreTest, FailedOpensNeverRedirectSaves)
{
    CertStore cs;
    makeStore(cs, fn("one.cs"));
    CertStore second;
    makeStore(second, fn("two.cs"));
    const std::vector<uint8_t> two = readBinaryFile(fn("two.cs"));

    // A file that is not there: the open store stays open and bound to its own file.
    EXPECT_FALSE(cs.load(fn("missing.cs").c_str(), PASSWORD));
    EXPECT_EQ(descriptorOf(cs)["fileName"], fn("one.cs"));
    ASSERT_TRUE(cs.putElementTags("a", "after missing"));
    EXPECT_EQ(reread(fn("one.cs"))["certificates"][0]["tags"], "after missing");
    EXPECT_EQ(readBinaryFile(fn("missing.cs")).size(), 0u);

    // A store set from a buffer has no file: its edits write nowhere until a file is given.
    ASSERT_TRUE(cs.setBuffer(two.data(), static_cast<unsigned>(two.size()), PASSWORD));
    EXPECT_EQ(descriptorOf(cs)["fileName"], "");
    EXPECT_FALSE(cs.putElementTags("a", "from buffer"));
    EXPECT_EQ(reread(fn("one.cs"))["certificates"][0]["tags"], "after missing");
    EXPECT_EQ(readBinaryFile(fn("two.cs")), two);
    cs.setFileName(fn("three.cs").c_str());
    ASSERT_TRUE(cs.save());
    EXPECT_EQ(reread(fn("three.cs"))["certificates"][0]["tags"], "from buffer");

    // A damaged file closes the store, which then saves nowhere.
    ASSERT_TRUE(cs.load(fn("one.cs").c_str(), PASSWORD));
    std::vector<uint8_t> damaged = two;
    damaged.back() ^= 0x80;
    writeFile(fn("damaged.cs"), damaged.data(), damaged.size());
    EXPECT_FALSE(cs.load(fn("damaged.cs").c_str(), PASSWORD));
    EXPECT_FALSE(cs.putElementTags("a", "after damage"));
    EXPECT_FALSE(cs.save());
    EXPECT_EQ(readBinaryFile(fn("damaged.cs")), damaged);
    EXPECT_EQ(reread(fn("one.cs"))["certificates"][0]["tags"], "after missing");
}

TEST_F(CertStoreTest, ElementEdits)
{
    CertStore cs;
    {
        CapturingLogger log;
        EXPECT_FALSE(cs.putElementsFromPem("a", _a->pem.c_str(), nullptr, nullptr));
        EXPECT_TRUE(log.contains("No or invalid certstore"));
    }
    makeStore(cs, fn("store.cs"));
    const std::vector<uint8_t> saved = readBinaryFile(fn("store.cs"));

    struct Refused { const char* name; const char* id; std::string cert; std::string key; const char* logged; };
    const Refused refused[] = {
        {"no id", "", _a->pem, "", "No or invalid ID"},
        {"null id", nullptr, _a->pem, "", "No or invalid ID"},
        {"unparsable certificate", "c", "garbage", "", "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"},
        {"key of another certificate", "c", _a->pem, _b->keyPem, "Private key does not belong to certificate 'c'"},
        {"unparsable key", "a", _a->pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "Certificate and/or keys could not be loaded [PEM_read_bio_PrivateKey() failed]"},
    };
    for (const Refused& r : refused)
    {
        SCOPED_TRACE(r.name);
        CapturingLogger log;
        EXPECT_FALSE(cs.putElementsFromPem(r.id, r.cert.c_str(), r.key.c_str(), "t"));
        EXPECT_TRUE(log.contains(r.logged));
        EXPECT_EQ(idsOf(cs), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(readBinaryFile(fn("store.cs")), saved);
    }

    // Replace in place, append at the end, clear a key.
    ASSERT_TRUE(cs.putElementsFromPem("c", _b->pem.c_str(), _b->keyPem.c_str(), "new"));
    ASSERT_TRUE(cs.putElementsFromPem("a", _b->pem.c_str(), nullptr, "replaced"));
    EXPECT_EQ(idsOf(cs), (std::vector<std::string>{"a", "b", "c"}));
    json d = descriptorOf(cs, true);
    EXPECT_EQ(d["certificates"][0], json({{"id", "a"}, {"hasPrivateKey", false}, {"tags", "replaced"},
                                          {"certificatePem", _b->pem}}));
    EXPECT_EQ(d["certificates"][2]["hasPrivateKey"], true);
    EXPECT_FALSE(descriptorOf(cs, false)["certificates"][0].contains("certificatePem"));

    std::string pem;
    EXPECT_TRUE(cs.loadPrivateKeyPemIntoString("a", pem));
    EXPECT_EQ(pem, "") << "an element without a key yields an empty key text";
    EXPECT_TRUE(cs.loadPrivateKeyPemIntoString("c", pem));
    EXPECT_EQ(pem, _b->keyPem);
    {
        CapturingLogger log;
        EXPECT_FALSE(cs.loadCertificatePemIntoString("nope", pem));
        EXPECT_EQ(pem, "");
        EXPECT_TRUE(log.contains("Cannot find certificate for 'nope'"));
        EXPECT_FALSE(cs.loadPrivateKeyPemIntoString(nullptr, pem));
        EXPECT_TRUE(log.contains("Cannot find private key for ''"));
    }

    // PKCS#12 imports carry the key over.
    EXPECT_FALSE(cs.putElementsFromP12("p", _p12.data(), static_cast<unsigned>(_p12.size()), "wrong", nullptr));
    ASSERT_TRUE(cs.putElementsFromP12("p", _p12.data(), static_cast<unsigned>(_p12.size()), "p12pw", "imported"));
    EXPECT_TRUE(cs.loadPrivateKeyPemIntoString("p", pem));
    EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);

    // Deleting keeps the order of the rest.
    {
        CapturingLogger log;
        EXPECT_FALSE(cs.delCert("nope"));
        EXPECT_TRUE(log.contains("Certificate 'nope' not found"));
        EXPECT_FALSE(cs.putElementTags("nope", "x"));
        EXPECT_TRUE(log.contains("Element 'nope' not found"));
    }
    ASSERT_TRUE(cs.delCert("b"));
    EXPECT_EQ(idsOf(cs), (std::vector<std::string>{"a", "c", "p"}));
    CertStore reread;
    ASSERT_TRUE(reread.load(fn("store.cs").c_str(), PASSWORD));
    EXPECT_EQ(idsOf(reread), (std::vector<std::string>{"a", "c", "p"}));

    // A closed store describes nothing and leaves the descriptor cleared.
    cs.clear();
    ConfigurationObjects::CertStoreDescriptor desc;
    desc.id = "stale";
    EXPECT_FALSE(cs.getDescriptor(&desc, true));
    EXPECT_EQ(desc.id, "");
}

TEST_F(CertStoreTest, TagsMatchAsWholeTags)
{
    CertStore cs;
    ASSERT_TRUE(cs.create(fn("tags.cs").c_str(), PASSWORD));
    ASSERT_TRUE(cs.putElementsFromPem("untagged", _a->pem.c_str(), nullptr, ""));
    ASSERT_TRUE(cs.putElementsFromPem("list", _a->pem.c_str(), nullptr, "x, abc ,y"));
    ASSERT_TRUE(cs.putElementsFromPem("word", _a->pem.c_str(), nullptr, "xabcx"));
    ASSERT_TRUE(cs.putElementsFromPem("later", _a->pem.c_str(), nullptr, "abc"));

    struct Case { const char* tag; const char* id; };
    const Case cases[] = {
        {"abc", "list"}, {"y", "list"}, {"xabcx", "word"}, {"ab", nullptr}, {"bc", nullptr},
        {"", nullptr}, {nullptr, nullptr}, {"ABC", nullptr}, {"x, abc", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tag ? c.tag : "(null)");
        std::string id = "stale";
        EXPECT_EQ(cs.getIdOfElementWithTag(c.tag, id), c.id != nullptr);
        EXPECT_EQ(id, c.id ? c.id : "");
    }
}

TEST_F(CertStoreTest, SecretsStayOutOfTheLog)
{
    CapturingLogger log;
    {
        CertStore cs;
        makeStore(cs, fn("store.cs"));
        ASSERT_TRUE(cs.putElementsFromP12("p", _p12.data(), static_cast<unsigned>(_p12.size()), "p12pw", nullptr));
        EXPECT_FALSE(cs.putElementsFromPem("c", _a->pem.c_str(), _b->keyPem.c_str(), nullptr));
        ASSERT_TRUE(cs.load(fn("store.cs").c_str(), PASSWORD));
        EXPECT_FALSE(cs.load(fn("store.cs").c_str(), "0123"));
    }
    EXPECT_TRUE(log.contains("Saving '"));
    for (const std::string& secret : {std::string(PASSWORD), std::string("0123"), std::string("p12pw"),
                                      std::string("PRIVATE KEY"), _a->keyPem.substr(30, 40)})
    {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

TEST_F(CertStoreTest, ExtraSaltIsAProcessSetting)
{
    struct RestoreDefaultSalt
    {
        ~RestoreDefaultSalt() { CertStore::setExtraSalt(nullptr); }
    } restore;

    CertStore cs;
    makeStore(cs, fn("default.cs"));

    EXPECT_FALSE(CertStore::setExtraSalt("abcd"));
    EXPECT_FALSE(CertStore::setExtraSalt(std::string(128, 'g').c_str()));
    const std::string custom(128, 'a');
    ASSERT_TRUE(CertStore::setExtraSalt(custom.c_str()));

    CertStore other;
    EXPECT_FALSE(other.load(fn("default.cs").c_str(), PASSWORD)) << "another salt gives another key";
    ASSERT_TRUE(other.create(fn("custom.cs").c_str(), PASSWORD));

    ASSERT_TRUE(CertStore::setExtraSalt(nullptr));
    EXPECT_FALSE(other.load(fn("custom.cs").c_str(), PASSWORD));
    EXPECT_TRUE(other.load(fn("default.cs").c_str(), PASSWORD));
}
