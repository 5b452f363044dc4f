// The report files and console views of the relay server: the program's files read by Python's
// json and csv and by Graphviz (report_cases.py), the escaping the files rely on checked against the
// same readers, and the link graph in process while links come and say who they are.
#include "CapturingLogger.h"
#include "CryptoCertificates.h"
#include "Eventually.h"
#include "Kestrix.h"
#include "LoopbackRelayConfig.h"
#include "NetTestSupport.h"
#include "OpenSslHolders.h"
#include "reports/LinkGraphReport.h"
#include "reports/MovingAverage.h"
#include "reports/ReportFiles.h"
#include "ScopedThread.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace
{
    void runReportCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-reports-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        std::string out = commandOutputStatus(std::string("/usr/bin/python3 ") + SV_TEST_SOURCE_DIR +
                                                  "/report_cases.py " + name + " " + KESTRIXD_PROGRAM + " " + tmpl +
                                                  " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }

    std::string writeTemp(const std::string& text)
    {
        char tmpl[] = "/tmp/kestrix-escape-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return "";
        FILE* f = fdopen(fd, "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return tmpl;
    }

    // Names a far end or a client controls.
    const char* const NASTY[] = {
        "plain", "with \"quote\"", "back\\slash", "trailing\\", "\\\"", "x\" shape=box image=\"/etc/passwd",
        "comma,and\"quote", "",
    };
}

namespace
{
    // A relay link from this process: a blocking TLS client presenting its own certificate, speaking
    // relay frames (big-endian header, JSON payload).
    class TestLink
    {
    public:
        TestLink(int port, const std::string& certPem, const std::string& keyPem)
        {
            _ctx.reset(SSL_CTX_new(TLS_client_method()));
            OpenSsl::Bio certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
            OpenSsl::Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
            OpenSsl::X509Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
            OpenSsl::PKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
            if (!_ctx || !cert || !key || SSL_CTX_use_certificate(_ctx.get(), cert.get()) != 1 ||
                SSL_CTX_use_PrivateKey(_ctx.get(), key.get()) != 1)
            {
                return;
            }
            _fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            timeval tv = {10, 0};
            setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            {
                return;
            }
            sockaddr_in local{};
            socklen_t len = sizeof(local);
            getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &len);
            _address = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
            _ssl.reset(SSL_new(_ctx.get()));
            SSL_set_fd(_ssl.get(), _fd);
            _ok = SSL_connect(_ssl.get()) == 1;
        }
        ~TestLink()
        {
            _ssl.reset();
            if (_fd >= 0) close(_fd);
        }
        TestLink(const TestLink&) = delete;
        TestLink& operator=(const TestLink&) = delete;

        bool ok() const { return _ok; }
        // The address the relay sees this link come from.
        const std::string& address() const { return _address; }

        bool send(uint16_t op, uint32_t txn, const std::string& json)
        {
            std::string f(10, '\0');
            f[0] = 1;
            f[2] = static_cast<char>(op >> 8);
            f[3] = static_cast<char>(op);
            for (int i = 0; i < 4; i++) f[4 + i] = static_cast<char>(txn >> (24 - 8 * i));
            f[8] = static_cast<char>(json.size() >> 8);
            f[9] = static_cast<char>(json.size());
            f += json;
            return _ok && SSL_write(_ssl.get(), f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
        }

        // Reads frames until one of op arrives (true), the link ends or ten seconds pass.
        bool awaitOp(uint16_t op)
        {
            for (;;)
            {
                uint8_t h[10];
                if (!readAll(h, sizeof(h))) return false;
                std::string payload((static_cast<size_t>(h[8]) << 8) | h[9], '\0');
                if (!readAll(reinterpret_cast<uint8_t*>(&payload[0]), payload.size())) return false;
                if (((h[2] << 8) | h[3]) == op) return true;
            }
        }

    private:
        bool readAll(uint8_t* p, size_t n)
        {
            while (n > 0)
            {
                int r = SSL_read(_ssl.get(), p, static_cast<int>(n));
                if (r <= 0) return false;
                p += r;
                n -= static_cast<size_t>(r);
            }
            return true;
        }

        OpenSsl::SslCtx _ctx;
        OpenSsl::Ssl _ssl;
        int _fd = -1;
        bool _ok = false;
        std::string _address;
    };

    // A relay in process that asks its links for their certificates and takes self-signed ones.
    struct GraphedRelay
    {
        explicit GraphedRelay(const std::string& farEndName) : cfg(loopbackRelayConfig("graph-relay"))
        {
            EXPECT_TRUE(Crypto::createSelfSignedIdentity(farEndName.c_str(), {farEndName}, {}, 2, farEndCert, farEndKey));
            cfg.tls.verifyPeers = true;
            cfg.tls.allowSelfSignedCertificates = true;
            cfg.linkGraph.enabled = true;
            cfg.linkGraph.includeClients = true;
            cfg.linkGraph.minRefreshSecs = 1;
            cfg.linkGraph.fileName = dir.file("graph.dot");
        }

        // What the relay warned of, for a failing check.
        std::string warnings()
        {
            std::string out;
            for (const auto& l : log.lines())
            {
                if (l.level != CapturingLogger::debug && l.level != CapturingLogger::info) out += l.text + "\n";
            }
            return out;
        }

        std::string graphFile() const
        {
            std::ifstream f(cfg.linkGraph.fileName);
            std::stringstream text;
            text << f.rdbuf();
            return text.str();
        }

        CapturingLogger log;
        TempDir dir{"kestrix-graph"};
        std::string farEndCert;
        std::string farEndKey;
        ConfigurationObjects::KestrixServer cfg;
    };
}

// The link graph names a client by the address it came from, from its accept on: while its
// handshake ends and its certificate is read, a graph drawn on the routing queue never names it "",
// a name that would stand until the links change again.
TEST(KestrixReports, LinkGraphNamesEachClientByItsAddressThroughItsHandshake)
{
    GraphedRelay relay("engine-a");
    Kestrix kx(&relay.cfg);
    ASSERT_TRUE(kx.start());

    std::atomic<bool> drawing{true};
    std::atomic<size_t> graphs{0};
    std::atomic<bool> sawUnnamed{false};
    std::string unnamed;    // the drawer's until it is joined
    ScopedThread drawer([&] {
        while (drawing)
        {
            std::string text;
            kx.getMainQueue().submitAndWait("draw", [&]() {
                text = LinkGraphReport::buildLinkGraphText(*kx.linkGraph().takeLinkGraphSnapshot());
            });
            graphs++;
            if (!sawUnnamed && text.find("\"\"->") != std::string::npos)
            {
                unnamed = text;
                sawUnnamed = true;
            }
        }
    }, [&] { drawing = false; });
    // Each link is up (its round trip answered) before the next comes; none leaves while drawing.
    std::vector<std::unique_ptr<TestLink>> links;
    for (int i = 0; i < 12 && !sawUnnamed; i++)
    {
        links.emplace_back(new TestLink(relay.cfg.listenPort, relay.farEndCert, relay.farEndKey));
        ASSERT_TRUE(links.back()->ok()) << i;
        ASSERT_TRUE(links.back()->send(10, 1, R"({"clientTs": 1})"));
        ASSERT_TRUE(links.back()->awaitOp(11)) << i << "\n" << relay.warnings();
    }
    drawing = false;
    drawer.join();
    EXPECT_EQ("", unnamed) << "of " << graphs << " graphs drawn";
    std::string text;
    kx.getMainQueue().submitAndWait(
        "draw", [&]() { text = LinkGraphReport::buildLinkGraphText(*kx.linkGraph().takeLinkGraphSnapshot()); });
    EXPECT_NE(std::string::npos, text.find("\"" + links.back()->address() + "\"->\"graph-relay\"")) << text;
    links.clear();
    kx.stop();
}

// A relay that dials in is first drawn as a client; once its hello is taken the graph is drawn again
// with it as the inbound peer it is, not left as it was before the hello.
TEST(KestrixReports, LinkGraphRedrawsAnInboundPeerOnceItsHelloIsTaken)
{
    GraphedRelay relay("relay-in");
    relay.cfg.allowedInboundPeers = {"relay-in"};
    Kestrix kx(&relay.cfg);
    ASSERT_TRUE(kx.start());

    TestLink link(relay.cfg.listenPort, relay.farEndCert, relay.farEndKey);
    ASSERT_TRUE(link.ok());
    const std::string asClient = "\"" + link.address() + "\"->\"graph-relay\"";
    ASSERT_TRUE(eventually([&] { return relay.graphFile().find(asClient) != std::string::npos; }))
        << relay.graphFile();

    ASSERT_TRUE(link.send(12, 7, R"({"id": "relay-in", "domainName": ""})"));
    ASSERT_TRUE(link.awaitOp(13)) << relay.warnings();
    const std::string asPeer = "\"relay-in\"->\"graph-relay\"[dir=none]";
    EXPECT_TRUE(eventually([&] {
        const std::string g = relay.graphFile();
        return g.find(asPeer) != std::string::npos && g.find(asClient) == std::string::npos;
    })) << relay.graphFile();
    kx.stop();
}

TEST(KestrixReports, StatusReportLinkGraphAndRouteMapOfTwoPeeredRelays) { runReportCase("status_graph_map"); }
TEST(KestrixReports, StreamStatsExportFilesAndCountsKeptAcrossResets) { runReportCase("export"); }
TEST(KestrixReports, FailedWritesRunNoCommandAndStopEndsARunningOne) { runReportCase("report_failures"); }
TEST(KestrixReports, ConsoleViewsPrintTheirLayouts) { runReportCase("console_views"); }

TEST(KestrixReports, DotIdsRoundTripThroughGraphviz)
{
    // Each name becomes one node, read back by dot exactly as it was, with no attribute of its own.
    std::string graph = "strict digraph " + ReportFiles::dotQuoted("self") + "\n{\n";
    for (const char* n : NASTY)
    {
        graph += ReportFiles::dotQuoted(n) + "->" + ReportFiles::dotQuoted("self") + "[dir=none]\n";
    }
    graph += "}\n";
    const std::string fn = writeTemp(graph);
    ASSERT_FALSE(fn.empty());
    int status = -1;
    // dot's plain output quotes names as it reads them; Python's csv reads them back.
    const std::string script = writeTemp(
        "import csv,sys,json\n"
        "names=[]\n"
        "for row in csv.reader(sys.stdin, delimiter=' ', quotechar='\"', escapechar='\\\\'):\n"
        "    if row and row[0]=='node': names.append((row[1], row[-5:]))\n"
        "print(json.dumps(names))\n");
    ASSERT_FALSE(script.empty());
    const std::string out = commandOutputStatus("dot -Tplain " + fn + " | python3 " + script, &status);
    std::remove(fn.c_str());
    std::remove(script.c_str());
    ASSERT_EQ(0, status) << graph << out;
    const auto names = nlohmann::json::parse(out);
    std::set<std::string> got;
    for (const auto& n : names)
    {
        got.insert(n[0].get<std::string>());
        EXPECT_EQ("ellipse", n[1][2].get<std::string>()) << "attributes leaked from " << n[0] << "\n" << graph;
    }
    for (const char* n : NASTY)
    {
        EXPECT_EQ(1u, got.count(n)) << "'" << n << "' not read back:\n" << out;
    }
    EXPECT_EQ(sizeof(NASTY) / sizeof(NASTY[0]) + 1, got.size());
}

TEST(KestrixReports, CsvFieldsRoundTripThroughPythonCsv)
{
    std::string text;
    for (const char* n : NASTY)
    {
        text += "1," + ReportFiles::csvQuoted(n) + ",2\n";
    }
    const std::string fn = writeTemp(text);
    ASSERT_FALSE(fn.empty());
    int status = -1;
    const std::string out = commandOutputStatus(
        "python3 -c 'import csv,json,sys; print(json.dumps([r for r in csv.reader(open(sys.argv[1], newline=\"\"))]))' " + fn,
        &status);
    std::remove(fn.c_str());
    ASSERT_EQ(0, status) << out;
    const auto rows = nlohmann::json::parse(out);
    ASSERT_EQ(sizeof(NASTY) / sizeof(NASTY[0]), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
        ASSERT_EQ(3u, rows[i].size()) << rows[i];
        EXPECT_EQ(NASTY[i], rows[i][1].get<std::string>());
    }
}

TEST(KestrixReports, MovingAverageAndRoundingUp)
{
    MovingAverage ema;
    ema.update(0, 1000);          // the first update starts from the count itself
    EXPECT_DOUBLE_EQ(0, ema.get());
    ema.update(610, 61000);       // 60 s later: alpha 2/61 of an increment of 610
    EXPECT_DOUBLE_EQ(20, ema.get());
    ema.update(9999, 61000);      // no time passed: nothing changes
    EXPECT_DOUBLE_EQ(20, ema.get());

    struct { double in, out; } cases[] = {
        {3.0 / 7.0 * 100.0, 42.858}, {0, 0}, {12.5, 12.5}, {0.0001, 0.001}, {99.9991, 100.0},
    };
    for (const auto& c : cases)
    {
        EXPECT_DOUBLE_EQ(c.out, ReportFiles::roundUp3(c.in)) << c.in;
    }
}
