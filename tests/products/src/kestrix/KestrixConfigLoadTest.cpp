// What the relay says when its configuration or a file it names cannot be used: the line names the
// file, the key or the parser's reason.
#include "CapturingLogger.h"
#include "CryptoCertificates.h"
#include "entry/KestrixEntry.h"

#include <gtest/gtest.h>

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

    class TempDir
    {
    public:
        TempDir()
        {
            char tmpl[] = "/tmp/kxcfgXXXXXX";
            _path = mkdtemp(tmpl);
        }
        ~TempDir()
        {
            std::string cmd = "rm -rf '" + _path + "'";
            if (std::system(cmd.c_str()) != 0)
                ADD_FAILURE() << "cannot remove " << _path;
        }
        std::string write(const char* name, const std::string& text)
        {
            std::string fn = _path + "/" + name;
            std::ofstream(fn) << text;
            return fn;
        }
        const std::string& path() const { return _path; }

    private:
        std::string _path;
    };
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
    const std::string broken = dir.write("broken.json", "{\n  \"id\": \"r1\",\n  \"listenPort\": 7443,,\n}");
    const std::string wrongType = dir.write("typed.json", R"({"id":"r1","listenPort":"9443","limitz":{}})");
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
