// The relay server's configuration document read from arbitrary text: never crashes, and every key
// that is absent, or is a part given as something other than an object, keeps its default. Then the
// same text loaded as the relay loads its -cfg: file, which takes its ports only as written (none
// out of range, cut or wrapped), with the files it names: the identity's
// certificate and key, the additional identities and the authorities. The files of a real identity
// are written once to a folder of the target's own, so inputs that name them reach the TLS loading;
// an identity made of exactly those files must load.
#include "ConfigJson.h"
#include "CryptoCertificates.h"
#include "CryptoTls.h"
#include "FuzzSupport.h"
#include "OpenSslHolders.h"
#include "RelayConfigDump.h"
#include "entry/KestrixEntry.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace ConfigurationObjects;

namespace
{
    // The seeds name these files: a fixed folder, so the corpus means the same thing on every run.
    const char* const FIXTURE_DIR = "/tmp/sv-fuzz-kestrix-config";

    std::string pemOf(int (*write)(BIO*, void*), void* what)
    {
        OpenSsl::Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || write(bio.get(), what) != 1)
            FuzzSupport::fail("cannot write the fixture's PEM", "", "");
        char* p = nullptr;
        long n = BIO_get_mem_data(bio.get(), &p);
        return std::string(p, static_cast<size_t>(n));
    }

    void writeFile(const std::string& name, const std::string& text)
    {
        // Written beside and renamed: a run beside this one never reads half a file.
        const std::string fn = std::string(FIXTURE_DIR) + "/" + name;
        const std::string tmp = fn + "." + std::to_string(getpid());
        std::ofstream(tmp, std::ios::binary) << text;
        if (std::rename(tmp.c_str(), fn.c_str()) != 0)
            FuzzSupport::fail("cannot write the fixture", fn, "");
    }

    // A self-signed P-256 identity: relay.crt and relay.key, and the same certificate as ca.crt.
    bool writeFixture()
    {
        mkdir(FIXTURE_DIR, 0700);
        OpenSsl::PKey key(EVP_EC_gen("P-256"));
        OpenSsl::X509Cert cert(X509_new());
        if (!key || !cert)
            FuzzSupport::fail("cannot make the fixture's identity", "", "");
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay"), -1, -1,
                                   0);
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
            FuzzSupport::fail("cannot sign the fixture's certificate", "", "");
        const std::string certPem = pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
                                          cert.get());
        const std::string keyPem = pemOf(
            [](BIO* b, void* k) {
                return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
            },
            key.get());
        writeFile("relay.crt", certPem);
        writeFile("relay.key", keyPem);
        writeFile("ca.crt", certPem);
        return true;
    }

    bool namesFixture(const std::string& ref, const char* file)
    {
        return ref == std::string("@file://") + FIXTURE_DIR + "/" + file;
    }

    // The identity as the relay's TLS start takes it; an identity of the fixture's own files loads.
    void loadIdentity(const SecurityCertificate& id)
    {
        OpenSsl::SslCtx ctx(Crypto::createSslCtx(TLS_server_method()));
        if (!ctx)
            return;
        std::string err;
        const bool loaded = Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), id.certificate.c_str(), id.key.c_str(), err);
        if (!loaded && namesFixture(id.certificate, "relay.crt") && namesFixture(id.key, "relay.key"))
            FuzzSupport::fail("the fixture's identity did not load", id.certificate + " " + id.key, err);
    }

    // The -cfg: file of this process, gone with it.
    struct ConfigFile
    {
        const std::string name = std::string(FIXTURE_DIR) + "/kestrixd." + std::to_string(getpid()) + ".json";
        ~ConfigFile() { std::remove(name.c_str()); }
    };

    void loadWhole(const std::string& text, const json& j)
    {
        static const ConfigFile cfgFile;
        std::ofstream(cfgFile.name, std::ios::binary | std::ios::trunc) << text;
        KestrixServer cfg;
        if (!loadConfig(cfgFile.name.c_str(), &cfg, nullptr, nullptr, nullptr, nullptr))
            return;
        if (cfg.id.empty() || cfg.ioPools <= 0)
            FuzzSupport::fail("a loaded configuration has no id or no I/O pools", cfg.id, std::to_string(cfg.ioPools));
        // A port is taken as written or not at all.
        for (const int32_t port : {cfg.listenPort, cfg.udpStreaming.listenPort, cfg.websocket.listenPort,
                                   cfg.advertising.port})
        {
            if (port < 0 || port > 65535)
                FuzzSupport::fail("a loaded configuration holds a port that is no port", text, std::to_string(port));
        }
        const json* port = findKey(j, "listenPort");
        if (port != nullptr && port->is_number() && port->get<double>() != static_cast<double>(cfg.listenPort))
            FuzzSupport::fail("a listen port was taken other than written", text, std::to_string(cfg.listenPort));
        // Every file setting is a path: none keeps an "@" by which the peering source would run it.
        for (const std::string* f : {&cfg.peeringConfigurationFileName, &cfg.certStoreFileName,
                                     &cfg.statusReport.fileName, &cfg.linkGraph.fileName, &cfg.routeMap.fileName,
                                     &cfg.streamStatsExport.fileName, &cfg.fipsCrypto.path})
        {
            if (!f->empty() && (*f)[0] == '@')
                FuzzSupport::fail("a file setting still begins with '@'", text, *f);
        }
        loadIdentity(cfg.certificate);
        for (const auto& extra : cfg.additionalIdentities)
            loadIdentity(extra.certificate);
        for (const std::string& ca : cfg.tls.caCertificates)
        {
            OpenSsl::X509Cert cert(Crypto::certificateFromPem(ca.c_str(), Crypto::poLocal));
            if (!cert && namesFixture(ca, "ca.crt"))
                FuzzSupport::fail("the fixture's authority did not load", ca, "");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const json defaults = RelayConfigDump::dump(KestrixServer());
    static const bool fixture = writeFixture();
    (void)fixture;

    const std::string text = FuzzSupport::text(data, size);
    json j;
    if (!ConfigJson::parseDocument(text.c_str(), j))
        return 0;

    KestrixServer c;
    from_json(j, c);
    const json got = RelayConfigDump::dump(c);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
    {
        const json* v = findKey(j, it.key().c_str());
        const bool unreadable = v == nullptr || (it.value().is_object() && !v->is_object()) ||
                                it.key() == "peeringConfiguration";
        if (unreadable && got[it.key()] != it.value())
            FuzzSupport::fail(it.key().c_str(), got[it.key()].dump(), it.value().dump());
    }

    KestrixServer copy;
    copy = c;
    if (RelayConfigDump::dump(copy) != got)
        FuzzSupport::fail("the copy differs", RelayConfigDump::dump(copy).dump(), got.dump());
    c.clear();
    if (RelayConfigDump::dump(c) != defaults)
        FuzzSupport::fail("clear() leaves values behind", RelayConfigDump::dump(c).dump(), defaults.dump());

    loadWhole(text, j);
    return 0;
}
