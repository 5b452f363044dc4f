// What the relay says when its configuration or a file it names cannot be used: the line names the
// file, the key or the parser's reason.
#include "CapturingLogger.h"
#include "CryptoCertificates.h"
#include "OpenSslHolders.h"
#include "TempDir.h"
#include "entry/KestrixEntry.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
    std::string logged(CapturingLogger& log)
    {
        std::string all;
        for (const auto& l : log.lines())
            all += l.text + "\n";
        return all;
    }

    std::string writeIn(const TempDir& dir, const char* name, const std::string& text)
    {
        const std::string fn = dir.file(name);
        std::ofstream(fn) << text;
        return fn;
    }
}

TEST(KestrixConfigLoad, RefusedConfigurationsNameTheFileAndTheReason)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string file;
        bool loads;
        std::vector<std::string> lines;   // each must appear in the log
    };
    const std::string missing = dir.path() + "/absent.json";
    const std::string broken = writeIn(dir, "broken.json", "{\n  \"id\": \"r1\",\n  \"listenPort\": 7443,,\n}");
    const std::string wrongType = writeIn(dir, "typed.json", R"({"id":"r1","listenPort":"9443","limitz":{}})");
    const Case cases[] = {
        {"missing -cfg: file", missing, false, {"cannot read configuration file '" + missing + "': No such file"}},
        {"document that does not parse", broken, false,
         {"document '" + broken + "' refused: parse error at line 3, column "}},
        {"port written as text and a misspelt section", wrongType, true,
         {"\"listenPort\" has the wrong type (string, expected an integer); the default applies",
          "unknown key \"limitz\" ignored"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        ConfigurationObjects::KestrixServer cfg;
        EXPECT_EQ(c.loads, loadConfig(c.file.c_str(), &cfg, nullptr, nullptr, nullptr, nullptr));
        if (c.loads)
        {
            EXPECT_EQ(7443, cfg.listenPort);
        }
        for (const auto& l : c.lines)
            EXPECT_NE(std::string::npos, logged(log).find(l)) << l << "\n" << logged(log);
    }
}

TEST(KestrixConfigLoad, CertificateFileThatCannotBeReadIsNamed)
{
    TempDir dir;
    const std::string absent = dir.path() + "/relay.crt";
    CapturingLogger log;
    X509* cert = Crypto::certificateFromPem(("@file://" + absent).c_str(), Crypto::poLocal);
    EXPECT_EQ(nullptr, cert);
    EXPECT_NE(std::string::npos, logged(log).find("cannot read certificate or key file '" + absent + "'"))
        << logged(log);
}

// A configuration and the certificates beside it move together: a relative "@file://" path is taken
// from the document's folder whatever the working directory, an absolute one as it stands, and a
// file that is not there is named by the path it was resolved to.
TEST(KestrixConfigLoad, FileReferencesAreTakenFromTheDocumentsFolder)
{
    TempDir dir;
    TempDir elsewhere;
    const std::string conf = dir.path() + "/conf";
    const std::string shared = dir.path() + "/shared";
    ASSERT_EQ(0, mkdir(conf.c_str(), 0700));
    ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
    const std::string openssl = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                "-subj /CN=relay -keyout " + conf + "/relay.key -out " + conf +
                                "/relay.crt 2>/dev/null && cp " + conf + "/relay.crt " + shared + "/ca.crt";
    ASSERT_EQ(0, std::system(openssl.c_str()));
    const std::string absolute = shared + "/ca.crt";
    const std::string fn = writeIn(dir, "conf/relay.json", R"({"id":"r1",
        "certificate":{"certificate":"@file://relay.crt","key":"@file://./relay.key"},
        "tls":{"caCertificates":["@file://../shared/ca.crt","@file://)" + absolute + R"(","@../shared/ca.crt"]},
        "websocket":{"certificate":{"certificate":"@file://gone.crt"}}})");

    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(elsewhere.path().c_str()));
    ConfigurationObjects::KestrixServer cfg;
    const bool loaded = loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_TRUE(loaded);

    EXPECT_EQ("@file://" + conf + "/relay.crt", cfg.certificate.certificate);
    EXPECT_EQ("@file://" + conf + "/relay.key", cfg.certificate.key);
    ASSERT_EQ(3u, cfg.tls.caCertificates.size());
    EXPECT_EQ("@file://" + absolute, cfg.tls.caCertificates[0]) << "'..' is folded away";
    EXPECT_EQ("@file://" + absolute, cfg.tls.caCertificates[1]);
    EXPECT_EQ("@" + absolute, cfg.tls.caCertificates[2]) << "'@' and a path is read from the same folder";

    // Resolved from a third directory, as a service that changed its working directory would.
    ASSERT_EQ(0, chdir(elsewhere.path().c_str()));
    CapturingLogger log;
    OpenSsl::X509Cert cert(Crypto::certificateFromPem(cfg.certificate.certificate.c_str(), Crypto::poLocal));
    OpenSsl::X509Cert missing(
        Crypto::certificateFromPem(cfg.websocket.certificate.certificate.c_str(), Crypto::poLocal));
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_NE(nullptr, cert);
    EXPECT_EQ(nullptr, missing);
    EXPECT_NE(std::string::npos, logged(log).find("cannot read certificate or key file '" + conf + "/gone.crt'"))
        << logged(log);
}

// Every file setting of the relay's document takes the reference forms the rest of it takes: a path as
// it stands, "@file://" and a path (a relative one from the document's folder) or "@" and a path; any
// other reference names no file and refuses the document, naming the setting. None keeps its "@", so
// no file name is ever run as the peering command is.
TEST(KestrixConfigLoad, FileSettingsTakeTheReferenceForms)
{
    TempDir dir;
    typedef std::string (*Setting_t)(const ConfigurationObjects::KestrixServer&);
    const struct
    {
        const char* section;                // null: a key of the root
        const char* key;
        Setting_t value;
    } settings[] = {
        {nullptr, "peeringConfigurationFileName", [](const ConfigurationObjects::KestrixServer& c) { return c.peeringConfigurationFileName; }},
        {nullptr, "certStoreFileName", [](const ConfigurationObjects::KestrixServer& c) { return c.certStoreFileName; }},
        {"statusReport", "fileName", [](const ConfigurationObjects::KestrixServer& c) { return c.statusReport.fileName; }},
        {"linkGraph", "fileName", [](const ConfigurationObjects::KestrixServer& c) { return c.linkGraph.fileName; }},
        {"routeMap", "fileName", [](const ConfigurationObjects::KestrixServer& c) { return c.routeMap.fileName; }},
        {"streamStatsExport", "fileName", [](const ConfigurationObjects::KestrixServer& c) { return c.streamStatsExport.fileName; }},
        {"fipsCrypto", "path", [](const ConfigurationObjects::KestrixServer& c) { return c.fipsCrypto.path; }},
    };
    const struct
    {
        const char* name;
        std::string given;
        std::string taken;                  // empty: the document is refused
    } forms[] = {
        {"a path as it stands", "/var/lib/kx/p.json", "/var/lib/kx/p.json"},
        {"a relative file reference, from the document's folder", "@file://p.json", dir.path() + "/p.json"},
        {"an absolute file reference", "@file:///var/lib/kx/p.json", "/var/lib/kx/p.json"},
        {"'@' and a path", "@/var/lib/kx/p.json", "/var/lib/kx/p.json"},
        {"'@' and a relative path, from the document's folder", "@kx/p.json", dir.path() + "/kx/p.json"},
        {"a certificate store reference", "@certstore://p", ""},
        {"a file reference without a path", "@file://", ""},
        {"a path that begins with '@' again", "@@p.json", ""},
    };
    for (const auto& s : settings)
    {
        for (const auto& f : forms)
        {
            const std::string key = s.section != nullptr ? std::string(s.section) + "." + s.key : s.key;
            SCOPED_TRACE(key + ": " + f.name);
            const std::string member = "\"" + std::string(s.key) + "\":\"" + f.given + "\"";
            const std::string text = s.section != nullptr ? R"({"id":"r1",")" + std::string(s.section) + "\":{" + member + "}}"
                                                          : R"({"id":"r1",)" + member + "}";
            const std::string fn = writeIn(dir, "refs.json", text);
            CapturingLogger log;
            ConfigurationObjects::KestrixServer cfg;
            const bool loaded = loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(!f.taken.empty(), loaded);
            if (loaded)
            {
                EXPECT_EQ(f.taken, s.value(cfg));
            }
            else
            {
                EXPECT_NE(std::string::npos, logged(log).find("document '" + fn + "': \"" + key + "\" cannot be used: '" +
                                                              f.given + "' names no file"))
                    << logged(log);
            }
        }
    }
}

// A relay upgraded from the time a peering file name of "@" and a command ran that command is told, at
// start, that the name is read as a file and where a command goes; a name that reads as a file is not.
TEST(KestrixConfigLoad, PeeringFileNameThatReadsAsACommandPointsAtTheCommandSetting)
{
    TempDir dir;
    const std::string program = writeIn(dir, "make-peers", "#!/bin/sh\necho '{}'\n");
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    writeIn(dir, "peers.json", "{}");
    const struct
    {
        const char* name;
        std::string given;
        bool warned;
    } cases[] = {
        {"a program", "@" + program, true},
        {"a command line", "@make-peers --all", true},
        {"a document", "@peers.json", false},
        {"a document by @file://", "@file://peers.json", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string fn = writeIn(dir, "relay.json", R"({"id":"r1","peeringConfigurationFileName":")" + c.given + "\"}");
        CapturingLogger log;
        ConfigurationObjects::KestrixServer cfg;
        ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr, nullptr));
        const std::string line = "\"peeringConfigurationFileName\" '" + c.given + "' names the file '" +
                                 cfg.peeringConfigurationFileName +
                                 "', which is read, not run: a command goes in \"peeringConfigurationFileCommand\"";
        EXPECT_EQ(c.warned, logged(log).find(line) != std::string::npos) << line << "\n" << logged(log);
    }
}
