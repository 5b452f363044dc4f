// The bridge service's configuration document loaded from real files: defaults, the reading rules,
// id completion, the report file name, the overrides, and the documents that cannot be used.
#include "BridgeConfigLoader.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

using ConfigurationObjects::BridgingServerConfiguration;

namespace
{
    // Writes configuration documents to a real folder, loads them with loadConfig and compares the
    // filled BridgingServerConfiguration and the captured log lines with what each document should
    // give. Every test gets its own temporary folder, and write() puts each document into the same
    // c.json there, so a document has to be loaded before the next one is written. Most tests walk
    // a table of cases with a fresh logger and configuration for each, so that no value or line of
    // an earlier case can satisfy a later one. The folder's path also serves as the expected base
    // of relative file references.
    class BridgeConfigLoaderTest : public ::testing::Test
    {
    protected:
        // mkdtemp replaces the X's in place, which is why the template is a local array and not a
        // pointer to a literal.
        void SetUp() override
        {
            char tmpl[] = "/tmp/sonvekbridge-config-XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(tmpl));
            _dir = tmpl;
        }
        // rmdir removes only an empty folder, so a test that creates another file besides c.json
        // has to delete it itself.
        void TearDown() override { std::remove((_dir + "/c.json").c_str()); rmdir(_dir.c_str()); }

        // Replaces the content of the earlier call. The stream is a temporary that closes at the
        // end of its statement, so the text is on disk before the path is returned.
        std::string write(const std::string& text)
        {
            std::string fn = _dir + "/c.json";
            std::ofstream(fn) << text;
            return fn;
        }

        // Has no slash at its end; the tests append "/name" to it and cut at its last slash to get
        // the parent folder.
        std::string _dir;
    };

    // The zeroed array and the size less one keep the name terminated even where gethostname cuts
    // a long one.
    std::string hostName()
    {
        char h[256] = {0};
        gethostname(h, sizeof(h) - 1);
        return h;
    }
}

TEST_F(BridgeConfigLoaderTest, DocumentsThatLoad)
{
    // Read by the case that puts $@{SVBT_REPORT_DIR} in its report file name; it has to be set
    // before the loop loads that document.
    setenv("SVBT_REPORT_DIR", "/var/tmp/reports", 1);
    struct Case
    {
        const char* name;
        std::string text;
        std::function<void(const BridgingServerConfiguration&)> check;
    };
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower-case hexadecimal digits.
    auto braced = [](const std::string& t) {
        // 36 characters between two braces. With the opening brace at index 0, the groups of 8, 4,
        // 4, 4 and 12 digits put the dashes at 9, 14, 19 and 24.
        if (t.size() != 38 || t.front() != '{' || t.back() != '}')
            return false;
        for (size_t i = 1; i < 37; i++)
        {
            bool dash = (i == 9 || i == 14 || i == 19 || i == 24);
            // Comparing the two conditions catches both faults at once: a dash among the digits
            // and a digit where a dash belongs.
            if (dash != (t[i] == '-') || (!dash && !isxdigit(static_cast<unsigned char>(t[i])))
                || isupper(static_cast<unsigned char>(t[i])))
                return false;
        }
        return true;
    };
    // Builds a check for one case. The inner lambda captures by value because it runs in the loop
    // below, long after these parameters are gone.
    auto modePortAndBounds = [](BridgingServerConfiguration::OpMode_t mode, int port, int64_t bytes, int32_t entries) {
        return [=](const BridgingServerConfiguration& c) {
            EXPECT_EQ(mode, c.mode);
            EXPECT_EQ(port, c.externalHealthCheckResponder.listenPort);
            EXPECT_EQ(bytes, c.bridgingConfigurationFileMaxBytes);
            EXPECT_EQ(entries, c.bridgingConfigurationFileMaxEntries);
        };
    };
    const Case cases[] = {
        {"the smallest document takes every default", R"({"enginePolicy":{}})",
         [&](const BridgingServerConfiguration& c) {
             // Ends the check before the substr calls if the id is no longer than the host name
             // and its dot.
             ASSERT_GT(c.id.size(), hostName().size() + 1);
             EXPECT_EQ(hostName() + ".", c.id.substr(0, hostName().size() + 1));
             EXPECT_TRUE(braced(c.id.substr(hostName().size() + 1))) << c.id;
             EXPECT_EQ(BridgingServerConfiguration::omRaw, c.mode);
             EXPECT_EQ(60, c.bridgingConfigurationFileCheckSecs);
             // The ${kb} stays in the loaded value as written, unlike ${id} in a report file name,
             // which the loader replaces.
             EXPECT_EQ("fju.0jl5294.${kb}", c.configurationCheckSignalName);
             EXPECT_EQ(0, c.externalHealthCheckResponder.listenPort);
             EXPECT_TRUE(c.externalHealthCheckResponder.immediateClose);
             EXPECT_FALSE(c.statusReport.enabled);
             EXPECT_EQ(60, c.statusReport.intervalSecs);
             EXPECT_TRUE(c.internals.watchdog.enabled);
             EXPECT_EQ(5000, c.internals.watchdog.intervalMs);
             EXPECT_EQ(2000, c.internals.watchdog.hangDetectionMs);
             EXPECT_TRUE(c.internals.watchdog.abortOnHang);
             EXPECT_EQ(100, c.internals.watchdog.slowExecutionThresholdMs);
             EXPECT_EQ(1000, c.internals.housekeeperIntervalMs);
             EXPECT_FALSE(c.fipsCrypto.enabled);
             EXPECT_EQ(1000000, c.nsm.tokenStart);
             EXPECT_EQ(56, c.nsm.networking.tos);
             EXPECT_EQ(16000, c.enginePolicy.audio.internalRate) << "the service forces its values only at start";
         }},
        {"mode true reads 0", R"({"mode":true,"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ(BridgingServerConfiguration::omRaw, c.mode); }},
        {"a whole number written with a point", R"({"mode":2.0,"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ(BridgingServerConfiguration::omMixedStream, c.mode); }},
        {"the last mode and port, and the bounds, as given",
         R"({"mode":3,"externalHealthCheckResponder":{"listenPort":65535},"bridgingConfigurationFileMaxBytes":1,)"
         R"("bridgingConfigurationFileMaxEntries":1,"enginePolicy":{}})",
         modePortAndBounds(BridgingServerConfiguration::omADictatedByGroup, 65535, 1, 1)},
        {"a check interval given as a string reads 60", R"({"bridgingConfigurationFileCheckSecs":"30","enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ(60, c.bridgingConfigurationFileCheckSecs); }},
        {"a check interval given as true reads 1", R"({"bridgingConfigurationFileCheckSecs":true,"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ(1, c.bridgingConfigurationFileCheckSecs); }},
        {"the id is cleaned, also in the report file name",
         R"({"id":"bridge 1/a","statusReport":{"enabled":true,"fileName":"/tmp/${id}.json"},"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) {
             // The space and the slash each become an underscore, and the cleaned id is what goes
             // into the file name. The raw id would give "/tmp/bridge 1/a.json", a file in another
             // folder.
             EXPECT_EQ("bridge_1_a", c.id);
             EXPECT_EQ("/tmp/bridge_1_a.json", c.statusReport.fileName);
             EXPECT_TRUE(c.statusReport.enabled);
         }},
        {"environment placeholders in the report file name",
         R"({"id":"b","statusReport":{"fileName":"$@{SVBT_REPORT_DIR}/${id}-${id}.json"},"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ("/var/tmp/reports/b-b.json", c.statusReport.fileName); }},
        {"an engine policy given as a number or null takes its defaults", R"({"id":"x","enginePolicy":null})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ(16000, c.enginePolicy.audio.internalRate); }},
        {"parts of the wrong type take their defaults",
         R"({"id":"x","statusReport":"on","externalHealthCheckResponder":[7000],"internals":5,"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) {
             // Each section falls back as a whole: the 7000 in the array is not picked up as a
             // port, and the string "on" does not enable the report.
             EXPECT_FALSE(c.statusReport.enabled);
             EXPECT_EQ(60, c.statusReport.intervalSecs);
             EXPECT_EQ(0, c.externalHealthCheckResponder.listenPort);
             EXPECT_TRUE(c.internals.watchdog.enabled);
         }},
        {"parts that are given",
         R"({"id":"x","externalHealthCheckResponder":{"listenPort":7001},"internals":{"watchdog":{"enabled":false,)"
         R"("slowExecutionThresholdMs":250}},"fipsCrypto":{"enabled":true,"path":"/opt/fips"},)"
         R"("bridgingConfigurationFileCommand":"cat /x","certStoreFileName":"s","certStorePasswordHex":"00ff",)"
         R"("enginePolicy":{"audio":{"internalRate":48000}},"nsm":{"resources":["a",1],"tokenEnd":5}})",
         [](const BridgingServerConfiguration& c) {
             EXPECT_EQ(7001, c.externalHealthCheckResponder.listenPort);
             // Not in the document: a section that is given in part keeps the defaults of its
             // other members.
             EXPECT_TRUE(c.externalHealthCheckResponder.immediateClose);
             EXPECT_FALSE(c.internals.watchdog.enabled);
             EXPECT_EQ(250, c.internals.watchdog.slowExecutionThresholdMs);
             EXPECT_TRUE(c.fipsCrypto.enabled);
             EXPECT_EQ("/opt/fips", c.fipsCrypto.path);
             EXPECT_EQ("cat /x", c.bridgingConfigurationFileCommand);
             EXPECT_EQ("s", c.certStoreFileName);
             EXPECT_EQ("00ff", c.certStorePasswordHex);
             EXPECT_EQ(48000, c.enginePolicy.audio.internalRate);
             // One wrong element drops the whole list, so "a" is not kept either, while tokenEnd
             // in the same section is still read.
             EXPECT_TRUE(c.nsm.resources.empty()) << "a number among the strings";
             EXPECT_EQ(5, c.nsm.tokenEnd);
             EXPECT_EQ(1000000, c.nsm.tokenStart);
         }},
        {"an empty signal name stays empty", R"({"id":"x","configurationCheckSignalName":"","enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ("", c.configurationCheckSignalName); }},
        {"a signal name that is no string takes the default", R"({"id":"x","configurationCheckSignalName":3,"enginePolicy":{}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ("fju.0jl5294.${kb}", c.configurationCheckSignalName); }},
        {"the loopback interface by name", R"({"id":"x","enginePolicy":{"networking":{"defaultNic":"lo"}}})",
         [](const BridgingServerConfiguration& c) { EXPECT_EQ("lo", c.enginePolicy.networking.defaultNic); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        // Made anew for each case, so a default that is checked comes from this load and not from
        // the case before.
        BridgingServerConfiguration cfg;
        const std::string fn = write(c.text);
        ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr));
        c.check(cfg);
        // A generated id is reported once, a given one not at all. The search includes the quotes,
        // so ${id} in a file name does not count as an id; a nested key named "id" would, and
        // would mislead this check.
        EXPECT_EQ(c.text.find("\"id\"") == std::string::npos ? 1u : 0u,
                  log.count("configuration did not specify an id - generated '" + cfg.id + "'"));
    }
    unsetenv("SVBT_REPORT_DIR");
}

TEST_F(BridgeConfigLoaderTest, CommandLineOverridesReplaceTheDocument)
{
    const std::string fn = write(R"({"id":"doc","certStoreFileName":"doc.store","certStorePasswordHex":"aa","enginePolicy":{}})");
    BridgingServerConfiguration cfg;
    // The overriding id goes through the same cleaning as one from the document, so its space
    // becomes an underscore.
    ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, "cli id", "cli.store", "0102"));
    EXPECT_EQ("cli_id", cfg.id);
    EXPECT_EQ("cli.store", cfg.certStoreFileName);
    EXPECT_EQ("0102", cfg.certStorePasswordHex);

    CapturingLogger log;
    // Null leaves the document's value alone, but an empty id replaces "doc" and is then completed
    // as if none had been given.
    ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, "", nullptr, nullptr));
    EXPECT_NE("doc", cfg.id) << "an empty -id: leads to a generated id";
    EXPECT_TRUE(log.contains("configuration did not specify an id - generated"));
    // The same cfg held "cli.store" after the first load, so this also shows that a later load
    // puts the document's value back.
    EXPECT_EQ("doc.store", cfg.certStoreFileName);
}

TEST_F(BridgeConfigLoaderTest, DocumentsThatCannotBeUsed)
{
    struct Case
    {
        const char* name;
        const char* text;       // null: no file name at all
        const char* line;       // the one line every refusal of its kind ends with
        const char* reason;     // the line before it that names the cause; null when the line says it
    };
    // A format: the document's path is filled in for %s before the line is compared.
    const char* const failed = "exception while loading configuration from '%s'";
    // Columns count from 1: in the comment case the key ends at 15, the colon is 16, the braces 17
    // and 18, the space 19, and the comment's slash 20. One refusal lists all the bad numbers in a
    // single line joined by "; ", and not in the order written: "mode" comes first in that
    // document and last in the line.
    const Case cases[] = {
        {"no engine policy", R"({"id":"x"})", failed, "\"(document)\" lacks the required key \"enginePolicy\""},
        {"an array at the root", R"([{"enginePolicy":{}}])", failed,
         "\"(document)\" has the wrong type (array, expected an object)"},
        {"a comment", "{\"enginePolicy\":{} /* no */}", failed, "document '%s' refused: parse error at line 1, column 20: syntax error while parsing object"},
        {"an empty file", "", failed, "document '%s' refused: the document is empty"},
        {"not JSON", "enginePolicy", failed, "document '%s' refused: parse error at line 1, column 1: syntax error while parsing value"},
        {"an interface this host does not have", R"({"id":"x","enginePolicy":{"networking":{"defaultNic":"nope0"}}})",
         "interface 'nope0' not found found - the following nics are present:", nullptr},
        {"no file name", nullptr, "no configuration file - aborting", nullptr},
        // A number its setting cannot take as written refuses the document: a default, or a value
        // cut or wrapped, in its place would run the service on a setting nobody wrote.
        {"numbers that name no setting", R"({"mode":7,"externalHealthCheckResponder":{"listenPort":65536},)"
         R"("bridgingConfigurationFileMaxBytes":0,"enginePolicy":{}})", failed,
         "document '%s' refused: \"bridgingConfigurationFileMaxBytes\" is out of range (1 to 9223372036854775807): 0; "
         "\"externalHealthCheckResponder.listenPort\" is out of range (0 to 65535): 65536; "
         "\"mode\" is out of range (0 to 3): 7"},
        {"a fraction for a whole number", R"({"mode":2.7,"enginePolicy":{}})", failed,
         "document '%s' refused: \"mode\" is not a whole number: 2.7"},
        {"a number beyond its member, in the engine policy",
         R"({"enginePolicy":{"networking":{"kxUdpStreaming":{"port":-1}},"internals":{"housekeeperIntervalMs":1000000000000}}})",
         failed, "document '%s' refused: \"enginePolicy.internals.housekeeperIntervalMs\" is out of range "
                 "(-2147483648 to 2147483647): 1000000000000; "
                 "\"enginePolicy.networking.kxUdpStreaming.port\" is out of range (0 to 65535): -1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        BridgingServerConfiguration cfg;
        // A case without a text passes an empty name, not a null pointer, to the loader.
        std::string fn = (c.text != nullptr) ? write(c.text) : "";
        EXPECT_FALSE(loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr));
        char expected[1024];
        // Every line goes through the same call, with or without a %s, because snprintf ignores an
        // argument its format does not use. A new line may hold one %s at most, and a literal
        // percent sign has to be doubled.
        snprintf(expected, sizeof(expected), c.line, fn.c_str());
        EXPECT_EQ(1u, log.count(expected));
        if (c.reason != nullptr)
        {
            snprintf(expected, sizeof(expected), c.reason, fn.c_str());
            // Collected only for the failure message, so that a mismatch shows what was logged
            // instead.
            std::string all;
            for (const auto& l : log.lines())
                all += l.text + "\n";
            EXPECT_TRUE(log.contains(expected)) << expected << "\n" << all;
        }
        // Picks its case by a word in the name. Renaming that case would silently drop this check,
        // and another case with "interface" in its name would have to pass it too.
        if (std::string(c.name).find("interface") != std::string::npos)
        {
            EXPECT_TRUE(log.contains("name='lo' (")) << "the host's interfaces follow";
        }
    }

    CapturingLogger log;
    BridgingServerConfiguration cfg;
    // Outside the table, which can express a written document or no name at all, but not a name
    // without a file. The fresh folder guarantees that nothing is there.
    const std::string missing = _dir + "/missing.json";
    EXPECT_FALSE(loadConfig(missing.c_str(), &cfg, nullptr, nullptr, nullptr));
    // The cause carries the system's own error text and the general line follows the same pattern
    // as in the table; both are expected once.
    EXPECT_EQ(1u, log.count("cannot read configuration file '" + missing + "': No such file or directory"));
    EXPECT_EQ(1u, log.count("exception while loading configuration from '" + missing + "'"));
}

// A document that loads still says what it could not take: each unknown key and ill-typed value once,
// named by its path, with the default kept; certificates named relative to the document are read from
// beside it.
TEST_F(BridgeConfigLoaderTest, DocumentsThatLoadNameWhatTheyCouldNotTake)
{
    CapturingLogger log;
    BridgingServerConfiguration cfg;
    // Mixes keys and values that cannot be taken, at the top and nested, with good ones beside
    // them. "intervalSecs" sits next to the ill-typed "enabled" to show that one bad value does
    // not cost the section.
    const std::string fn = write(R"({"id":"b1","statusReportz":{},
        "statusReport":{"enabled":"yes","intervalSecs":5,"runCmd":"@notify"},
        "enginePolicy":{"networking":{"bridgeOddity":1},
                        "security":{"certificate":{"certificate":"@file://engine.crt","key":"@file:///etc/k.pem"},
                                    "caCertificates":["@../ca.pem"]}}})");
    ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr));
    EXPECT_FALSE(cfg.statusReport.enabled);
    EXPECT_EQ(5, cfg.statusReport.intervalSecs) << "the rest of the section is read";
    for (const char* line : {"unknown key \"statusReportz\" ignored",
                             "unknown key \"enginePolicy.networking.bridgeOddity\" ignored",
                             "\"statusReport.enabled\" has the wrong type (string, expected true or false)"})
    {
        EXPECT_EQ(1u, log.count(line)) << line;
    }
    EXPECT_EQ("@file://" + _dir + "/engine.crt", cfg.enginePolicy.security.certificate.certificate);
    EXPECT_EQ("@file:///etc/k.pem", cfg.enginePolicy.security.certificate.key);
    // Has to hold before element 0 is read below.
    ASSERT_EQ(1u, cfg.enginePolicy.security.caCertificates.size());
    // The climb is resolved in the text: for a folder /tmp/x, "@../ca.pem" becomes "@/tmp/ca.pem",
    // with no ".." left in it.
    EXPECT_EQ("@" + _dir.substr(0, _dir.rfind('/')) + "/ca.pem", cfg.enginePolicy.security.caCertificates[0])
        << "'@' and a path is read from the same folder as '@file://' and a path";
    EXPECT_EQ("@notify", cfg.statusReport.runCmd) << "a text that is no certificate keeps its '@'";
}

// Every file setting takes the reference forms the rest of the document takes: a path as it stands,
// "@file://" and a path (a relative one from the document's folder) or "@" and a path; any other
// reference names no file and refuses the document, naming the setting. None keeps its "@".
TEST_F(BridgeConfigLoaderTest, FileSettingsTakeTheReferenceForms)
{
    setenv("SVBT_REPORT_DIR", "/var/tmp/reports", 1);
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    typedef std::string (*Setting_t)(const BridgingServerConfiguration&);
    const struct
    {
        // Used twice: to place the value in the document, and as the name the refusal line has to
        // quote.
        const char* key;                    // its path in the document
        Setting_t value;
    } settings[] = {
        {"bridgingConfigurationFileName", [](const BridgingServerConfiguration& c) { return c.bridgingConfigurationFileName; }},
        {"certStoreFileName", [](const BridgingServerConfiguration& c) { return c.certStoreFileName; }},
        {"statusReport.fileName", [](const BridgingServerConfiguration& c) { return c.statusReport.fileName; }},
        {"fipsCrypto.path", [](const BridgingServerConfiguration& c) { return c.fipsCrypto.path; }},
    };
    const struct
    {
        const char* name;
        std::string given;
        std::string taken;                  // empty: the document is refused
    } forms[] = {
        {"a relative path as it stands", "conf/b.json", "conf/b.json"},
        {"an absolute path as it stands", "/etc/b.json", "/etc/b.json"},
        {"a relative file reference, from the document's folder", "@file://b.json", _dir + "/b.json"},
        {"a file reference that climbs", "@file://../shared/b.json", _dir.substr(0, _dir.rfind('/')) + "/shared/b.json"},
        {"an absolute file reference", "@file:///etc/sonvekbridged/b.json", "/etc/sonvekbridged/b.json"},
        {"'@' and an absolute path", "@/etc/b.json", "/etc/b.json"},
        {"'@' and a relative path, from the document's folder", "@conf/b.json", _dir + "/conf/b.json"},
        {"a certificate store reference", "@certstore://b", ""},
        {"a reference of another kind", "@https://example.org/b.json", ""},
        {"a file reference without a path", "@file://", ""},
        {"'@' alone", "@", ""},
        {"a path that begins with '@' again", "@@b.json", ""},
    };
    // Every setting meets every form: 4 settings times 12 forms are 48 loads, of which 28 succeed
    // and 20 are refused.
    for (const auto& s : settings)
    {
        for (const auto& f : forms)
        {
            SCOPED_TRACE(std::string(s.key) + ": " + f.name);
            // The id and the required engine policy are always present, so that only the setting
            // under test decides whether the document loads.
            nlohmann::json doc = {{"id", "b"}, {"enginePolicy", nlohmann::json::object()}};
            const std::string key = s.key;
            // "statusReport.fileName" becomes member "fileName" of an object "statusReport", which
            // the [] operator creates when it is missing. Only the first dot splits, so a setting
            // two sections deep would need more than this.
            const size_t dot = key.find('.');
            if (dot == std::string::npos)
                doc[key] = f.given;
            else
                doc[key.substr(0, dot)][key.substr(dot + 1)] = f.given;
            CapturingLogger log;
            BridgingServerConfiguration cfg;
            const std::string fn = write(doc.dump());
            const bool loaded = loadConfig(fn.c_str(), &cfg, nullptr, nullptr, nullptr);
            // An empty expected value stands for a refusal, so a form that should load as an empty
            // path cannot be written in this table.
            EXPECT_EQ(!f.taken.empty(), loaded);
            if (loaded)
            {
                EXPECT_EQ(f.taken, s.value(cfg));
            }
            else
            {
                // The refusal quotes the reference exactly as given, before any prefix is removed
                // or folder added.
                const std::string line = "document '" + fn + "': \"" + key + "\" cannot be used: '" + f.given +
                                         "' names no file";
                EXPECT_EQ(1u, log.count(line)) << line;
            }
        }
    }

    // The report's name is completed after its reference is resolved; an override takes the forms too.
    BridgingServerConfiguration cfg;
    // The reference is relative and holds both kinds of placeholder, so the result shows the order
    // of the two steps.
    const std::string fn = write(R"({"id":"b","statusReport":{"fileName":"@file://r-${id}-$@{SVBT_REPORT_DIR}.json"},)"
                                 R"("enginePolicy":{}})");
    ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, nullptr, "@file:///var/lib/b.store", nullptr));
    // The folder goes in front first, then ${id} becomes "b" and the variable's text is pasted in
    // as it is, slashes included: "/r-b-" and "/var/tmp/reports" and ".json".
    EXPECT_EQ(_dir + "/r-b-/var/tmp/reports.json", cfg.statusReport.fileName);
    EXPECT_EQ("/var/lib/b.store", cfg.certStoreFileName);
    ASSERT_TRUE(loadConfig(fn.c_str(), &cfg, nullptr, "@b.store", nullptr));
    // In the document, "@" and a relative path would have gained the document's folder; here only
    // the "@" is removed.
    EXPECT_EQ("b.store", cfg.certStoreFileName) << "a command line's path is taken from where it was given";
    // The document loads on its own, as the two calls above show; the override alone causes this
    // refusal.
    EXPECT_FALSE(loadConfig(fn.c_str(), &cfg, nullptr, "@certstore://s", nullptr));
    unsetenv("SVBT_REPORT_DIR");
}
