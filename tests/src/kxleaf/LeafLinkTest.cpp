#include "LeafTestSupport.h"

#include "NetTestSupport.h"
#include "ProtocolUtils.h"
#include "CapturingLogger.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace LeafTest;
using ConfigurationObjects::Kestrix;
using ConfigurationObjects::KestrixCluster;

namespace
{
    const char* const RELAY_SCRIPT = SV_TEST_SOURCE_DIR "/../../tools/leaf_test_relay.py";

    class LeafLink : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { pki = new Pki(); }
        static void TearDownTestSuite()
        {
            delete pki;
            pki = nullptr;
        }

        void SetUp() override
        {
            ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates";
            unsetenv("SONVEK_TLS_VERSION");
        }
        void TearDown() override { unsetenv("SONVEK_TLS_VERSION"); }

        Kestrix relay(const std::string& host, int port, Kestrix::KxProtocol_t protocol = Kestrix::kxpTlsTcp)
        {
            Kestrix k;
            k.host.address = host;
            k.host.port = port;
            k.protocol = protocol;
            k.certificate = pki->pem("client.pem");
            k.certificateKey = pki->pem("client.key");
            k.caCertificates.push_back(pki->pem("ca.pem"));
            k.verifyPeer = true;
            k.connectionTimeoutSecs = 5;
            return k;
        }

        std::unique_ptr<Leaf> makeLeaf(const std::vector<Kestrix>& relays, int rolloverSecs = 10)
        {
            KestrixCluster cl;
            cl.kestrixs = relays;
            cl.rolloverSecs = rolloverSecs;
            auto leaf = std::make_unique<Leaf>(&events, nullptr, "device", "node");
            leaf->setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
            EXPECT_TRUE(leaf->configure(&cl));
            return leaf;
        }

        std::string sServer(int port, const std::string& cert, const std::string& extra = "")
        {
            return "openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + pki->path(cert + ".pem") +
                   " -key " + pki->path(cert + ".key") + " " + extra;
        }

        std::string pyRelay(int port, const std::string& scenario, const std::string& extra = "")
        {
            return "python3 -u " + std::string(RELAY_SCRIPT) + " --port " + std::to_string(port) + " --cert " +
                   pki->path("relay-ip.pem") + " --key " + pki->path("relay-ip.key") + " --scenario " + scenario +
                   " " + extra;
        }

        // A file of its own for every child, so no wait reads an earlier child's lines.
        std::string out(const std::string& name)
        {
            static int n = 0;
            return pki->path(name + "-" + std::to_string(++n) + ".out");
        }

        static Pki* pki;
        RecordingEvents events;
        CapturingLogger log;
    };

    Pki* LeafLink::pki = nullptr;

    // Frames to addr leave through the veth with a link address nobody has, so the far namespace
    // drops them: SYNs vanish without an answer. (A blackhole route would fail the connect at once.)
    bool vanishAt(const NetNamespace& ns, const VethPair& veth, const std::string& addr)
    {
        return ns.ip("neigh replace " + addr + " lladdr 02:00:5e:00:53:99 dev " + veth.nameA() + " nud permanent");
    }

    bool isDisconnect(const Event& e, int reason)
    {
        return e.kind == "disconnected" && e.reason() == reason;
    }
}

TEST_F(LeafLink, ConnectsWithEventsInOrderAndExportsTheServersKeyingMaterial)
{
    const int port = freePort();
    Child server(sServer(port, "relay-ip",
                         std::string("-keymatexport ") + ProtocolUtils::KEYING_MATERIAL_EXPORTER_LABEL +
                             " -keymatexportlen 32"),
                 out("keymat"));
    ASSERT_TRUE(server.waitForOutput("ACCEPT"));

    auto leaf = makeLeaf({relay("127.0.0.1", port)});
    leaf->start();
    ASSERT_GE(events.waitForKind("connected"), 0);

    auto ev = events.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, "connecting");
    EXPECT_EQ(ev[1].kind, "connected");
    for (const char* k : {"internalId", "host", "port", "protocol", "path"})
        EXPECT_TRUE(ev[1].detail.contains(k)) << k;
    EXPECT_TRUE(ev[1].detail["connectMs"].is_number_unsigned());
    EXPECT_FALSE(ev[0].detail.contains("connectMs"));
    EXPECT_EQ(ev[1].detail["internalId"], leaf->getInternalId());
    EXPECT_EQ(ev[1].detail["port"], port);
    EXPECT_EQ(ev[1].detail["protocol"], "tcp");
    EXPECT_TRUE(leaf->isTransportEstablished());
    EXPECT_TRUE(leaf->isConnectionToKx());

    ASSERT_TRUE(server.waitForOutput("Keying material: "));
    std::string text = server.output();
    std::string hex = text.substr(text.find("Keying material: ") + 17, 64);
    EXPECT_EQ(hex, hexUpper(leaf->getConnectionKeyMaterial(), 32));
    leaf->stop();
}

TEST_F(LeafLink, FailedAttemptsCarryTheirReasons)
{
    const int rogue = freePort();
    Child rogueServer(sServer(rogue, "rogue"), out("rogue"));
    ASSERT_TRUE(rogueServer.waitForOutput("ACCEPT"));
    // A relay that demands a client certificate from its own CA: under TLS 1.3 the link's handshake
    // is over before the relay judges the certificate and answers with an alert.
    const int demanding = freePort();
    const std::string demand = "-Verify 1 -verify_return_error -CAfile " + pki->path("ca.pem");
    Child demandingServer(sServer(demanding, "relay-ip", demand), out("demanding"));
    ASSERT_TRUE(demandingServer.waitForOutput("ACCEPT"));
    // The same without session tickets: the link has sent its first frame before the alert arrives.
    const int demandingNoTickets = freePort();
    Child demandingNoTicketsServer(sServer(demandingNoTickets, "relay-ip", demand + " -num_tickets 0"),
                                   out("demanding-no-tickets"));
    ASSERT_TRUE(demandingNoTicketsServer.waitForOutput("ACCEPT"));

    const Kestrix::KxProtocol_t tcp = Kestrix::kxpTlsTcp, ws = Kestrix::kxpTlsWs;
    struct
    {
        const char* name;
        std::string host;
        int port;
        Kestrix::KxProtocol_t protocol;
        int reason;
        const char* clientCert;     // the link's own certificate and key (.pem, .key)
        std::string logged;         // the start of the line that names the cause, or empty
    } cases[] = {{"name that does not resolve", "no-such-relay.invalid", 7443, tcp, 4, "client", ""},
                 {"closed port", "127.0.0.1", freePort(), tcp, 6, "client", ""},
                 {"certificate from an unknown CA", "127.0.0.1", rogue, tcp, 7, "client", ""},
                 {"own certificate the relay refuses", "127.0.0.1", demanding, tcp, 7, "rogue",
                  "the relay refused this link's certificate for tcp://127.0.0.1:"},
                 {"own certificate a relay without tickets refuses", "127.0.0.1", demandingNoTickets, tcp, 7, "rogue",
                  "the relay refused this link's certificate for tcp://127.0.0.1:"},
                 {"own certificate refused under WebSocket", "127.0.0.1", demandingNoTickets, ws, 7, "rogue",
                  "the relay refused this link's certificate for wss://127.0.0.1:"}};

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(relay(c.host, c.port, c.protocol));
        cl.kestrixs.back().certificate = pki->pem(std::string(c.clientCert) + ".pem");
        cl.kestrixs.back().certificateKey = pki->pem(std::string(c.clientCert) + ".key");
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));

        int d = ev.waitForKind("disconnected");
        ASSERT_GE(d, 1);
        auto all = ev.events();
        EXPECT_EQ(all[static_cast<size_t>(d) - 1].kind, "connecting");
        EXPECT_EQ(all[static_cast<size_t>(d)].reason(), c.reason);
        EXPECT_EQ(all[static_cast<size_t>(d)].detail["host"], c.host);
        if (!c.logged.empty())
        {
            // The refusal is no link that came up and dropped: the relay's alert names its cause.
            EXPECT_GT(log.count(ILogger::error, c.logged + std::to_string(c.port) + ": tlsv1 alert unknown ca"), 0u)
                << log.tail(40);
        }

        // Ordinary failures grow the pause by less than 1500 ms per failed cycle.
        int p1 = ev.waitFor([](const Event& e) { return e.kind == "pausing"; }, static_cast<size_t>(d));
        ASSERT_GE(p1, 0);
        int p2 = ev.waitFor([](const Event& e) { return e.kind == "pausing"; }, static_cast<size_t>(p1) + 1);
        ASSERT_GE(p2, 0);
        all = ev.events();
        long first = all[static_cast<size_t>(p1)].msToNext();
        long second = all[static_cast<size_t>(p2)].msToNext();
        EXPECT_EQ(all[static_cast<size_t>(p1)].reason(), 2);
        EXPECT_GE(first, 0);
        EXPECT_LT(first, 1500);
        EXPECT_GE(second, first);
        EXPECT_LT(second - first, 1500);
        leaf.stop();
    }
}

// A TLS 1.3 end point that issues no session tickets (one in front of a relay, or a relay with
// tickets off) gets the link's first bytes right after the handshake, on either carriage, and the
// link comes up once the end point answers.
TEST_F(LeafLink, NoTicketEndPointGetsTheFirstBytesAtOnce)
{
    struct
    {
        const char* name;
        Kestrix::KxProtocol_t protocol;
        const char* scenario;       // "firstbyte" answers the first bytes with a hello frame
    } cases[] = {{"TLS over TCP", Kestrix::kxpTlsTcp, "firstbyte"}, {"WebSocket", Kestrix::kxpTlsWs, "frames"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        Child endPoint(pyRelay(port, c.scenario, "--no-tickets"), out("no-tickets"));
        ASSERT_TRUE(endPoint.waitForOutput("READY"));
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(relay("127.0.0.1", port, c.protocol));
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));

        ASSERT_TRUE(endPoint.waitForOutput("FIRSTBYTE ")) << endPoint.output();
        const std::string o = endPoint.output();
        const long ms = std::atol(o.c_str() + o.find("FIRSTBYTE ") + 10);
        EXPECT_LT(ms, 1000) << o;
        const int up = ev.waitFor([](const Event& e) { return e.kind == "connected" || e.kind == "disconnected"; });
        ASSERT_GE(up, 0);
        EXPECT_EQ(ev.events()[static_cast<size_t>(up)].kind, "connected");
        leaf.stop();
    }
}

TEST_F(LeafLink, VanishingSynsTimeOutWithReasonFive)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespaces here";
    NetNamespace far;
    VethPair veth(&ns, "10.77.0.1/24", &far, "");
    ASSERT_TRUE(veth.ok());
    ASSERT_TRUE(vanishAt(ns, veth, "10.77.0.2"));

    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());
    Kestrix k = relay("10.77.0.2", 7443);
    k.connectionTimeoutSecs = 1;
    auto leaf = makeLeaf({k});
    leaf->start();
    int d = events.waitForKind("disconnected");
    ASSERT_GE(d, 0);
    EXPECT_EQ(events.events()[static_cast<size_t>(d)].reason(), 5);
    EXPECT_GT(log.count("connection timeout to tcp://10.77.0.2:7443 - abandoning"), 0u);
    leaf->stop();
}

// An own certificate or key that cannot be used, in whatever way (missing, as an unreadable reference
// of the policy leaves it; protected by a pass phrase; the key of another certificate; no PEM at all)
// leaves the relay's CA in use: the link reaches a relay that asks for no certificate, and every dial
// says that it goes out without one, naming the setting and the cause; a relay that demands one
// refuses each dial with its alert, and the failure says the link had no certificate to present.
TEST_F(LeafLink, UnusableOwnCertificateOrKeyDialsWithoutOneAndSaysWhy)
{
    const int open = freePort();
    Child openServer(sServer(open, "relay-ip"), out("asks-nothing"));
    ASSERT_TRUE(openServer.waitForOutput("ACCEPT"));
    const int demanding = freePort();
    Child demandingServer(sServer(demanding, "relay-ip", "-Verify 1 -verify_return_error -CAfile " + pki->path("ca.pem")),
                          out("demands"));
    ASSERT_TRUE(demandingServer.waitForOutput("ACCEPT"));

    const std::string cert = pki->pem("client.pem"), key = pki->pem("client.key");
    const std::string keyWhy = "the relay entry's certificateKey cannot be used: ";
    struct
    {
        const char* name;
        std::string certificate, certificateKey;
        std::string ownerReason;    // what the owner says of the material, or empty
        std::string why;            // the reason every dial gives
    } cases[] = {
        {"key missing, named by the owner", cert, "",
         "security.certificate.key cannot be used: cannot read '/x/gone.key': No such file or directory",
         "security.certificate.key cannot be used: cannot read '/x/gone.key': No such file or directory"},
        {"certificate missing", "", key, "", "the relay entry's certificate is empty"},
        {"key protected by a pass phrase", cert, pki->pem("client-enc.key"), "",
         keyWhy + "the private key is protected by a pass phrase"},
        {"key protected by a pass phrase, named by the owner", cert, pki->pem("client-enc.key"),
         "security.certificate.key cannot be used: '@file:///p/enc.key' holds a private key protected by a pass phrase",
         "security.certificate.key cannot be used: '@file:///p/enc.key' holds a private key protected by a pass phrase"},
        {"key of another certificate", cert, pki->pem("relay-ip.key"), "",
         "the relay entry's certificateKey does not go with the relay entry's certificate: "
         "SSL_CTX_use_PrivateKey() failed"},
        {"certificate in place of the key", cert, cert, "", keyWhy + "the text is not a unencrypted PEM private key"},
        {"key file that is gone", cert, "@file:///nonexistent/gone.key", "",
         keyWhy + "cannot read '/nonexistent/gone.key': No such file or directory"},
        {"certificate that is no PEM", "not a certificate", key, "",
         "the relay entry's certificate cannot be used: the text is not a PEM certificate"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const int port : {open, demanding})
        {
            log.clear();
            Kestrix k = relay("127.0.0.1", port);
            k.certificate = c.certificate;
            k.certificateKey = c.certificateKey;
            RecordingEvents ev;
            KestrixCluster cl;
            cl.kestrixs.push_back(k);
            Leaf leaf(&ev, nullptr, "device", "node");
            leaf.setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
            ASSERT_TRUE(leaf.configure(&cl));
            if (!c.ownerReason.empty())
                leaf.setUnusableOwnCertificateReason(0, c.ownerReason);
            leaf.start();

            const std::string target = "tcp://127.0.0.1:" + std::to_string(port);
            const std::string dialing = "dialing " + target + " without a certificate: " + c.why;
            if (port == open)
            {
                const int up = ev.waitFor([](const Event& e) { return e.kind == "connected" || e.kind == "disconnected"; });
                ASSERT_GE(up, 0);
                EXPECT_EQ(ev.events()[static_cast<size_t>(up)].kind, "connected") << log.tail(30);
                EXPECT_EQ(1u, log.count(ILogger::warning, dialing)) << log.tail(30);
            }
            else
            {
                // Two refused dials, each named; the second without the first one's pause.
                const int d1 = ev.waitFor([](const Event& e) { return isDisconnect(e, 7); });
                ASSERT_GE(d1, 1);
                EXPECT_EQ(ev.events()[static_cast<size_t>(d1) - 1].kind, "connecting");
                leaf.networkConnected(true);
                ASSERT_GE(ev.waitFor([](const Event& e) { return isDisconnect(e, 7); }, static_cast<size_t>(d1) + 1), 0);
                leaf.stop();
                EXPECT_GE(log.count(ILogger::warning, dialing), 2u) << log.tail(30);
                EXPECT_GE(log.count(ILogger::error, "the relay refused this link for " + target +
                                                        ": tlsv13 alert certificate required; this link had no "
                                                        "certificate to present (" + c.why + ")"),
                          2u)
                    << log.tail(30);
            }
            leaf.stop();
            EXPECT_EQ(0u, log.count("security error detected")) << log.tail(30);
            for (const std::string& line : log.texts(ILogger::error))
                EXPECT_EQ(std::string::npos, line.find("}  for ")) << line;
        }
    }
}

// Under TLS 1.3 a relay judges the link's certificate after the link's handshake is over, while
// the link already writes its upgrade request. Its alert is named as the reason on every dial,
// whether it lands while the link waits for the answer or before the request is written (then with
// the connection already reset under the write).
TEST_F(LeafLink, WebSocketRefusalIsNamedByTheAlertOnEveryDial)
{
    // Holds the link's thread at the line it logs just before it writes its upgrade request, until
    // the relay has refused the link and reset its connection.
    class HoldingLogger : public CapturingLogger
    {
    public:
        explicit HoldingLogger(const Child* relayProc) : _relay(relayProc) {}
        void d(const char* tag, const char* format, ...) override
        {
            va_list a, b;
            va_start(a, format);
            va_copy(b, a);
            std::string text(static_cast<size_t>(std::max(0, vsnprintf(nullptr, 0, format, a))), '\0');
            vsnprintf(&text[0], text.size() + 1, format, b);
            va_end(b);
            va_end(a);
            CapturingLogger::d(tag, "%s", text.c_str());
            if (_relay != nullptr && text.find("waiting for websocket handshake") != std::string::npos)
            {
                const size_t held = ++_held;
                eventually([&] { return occurrences(_relay->output(), "REFUSED") >= held; }, HANG_MS);
            }
        }

    private:
        static size_t occurrences(const std::string& text, const std::string& part)
        {
            size_t n = 0;
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
                n++;
            return n;
        }
        const Child* _relay;
        size_t _held = 0;
    };

    constexpr int DIALS = 3;
    for (const bool alertFirst : {true, false})
    {
        SCOPED_TRACE(alertFirst ? "the alert lands before the request is written" : "the request races the alert");
        const int port = freePort();
        Child endPoint(pyRelay(port, "frames", "--no-tickets --demand-ca " + pki->path("ca.pem")), out("ws-refuses"));
        ASSERT_TRUE(endPoint.waitForOutput("READY"));
        HoldingLogger held(alertFirst ? &endPoint : nullptr);
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(relay("127.0.0.1", port, Kestrix::kxpTlsWs));
        cl.kestrixs.back().certificate = pki->pem("rogue.pem");
        cl.kestrixs.back().certificateKey = pki->pem("rogue.key");
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));

        size_t from = 0;
        for (int dial = 1; dial <= DIALS; dial++)
        {
            SCOPED_TRACE(dial);
            const int d = ev.waitForKind("disconnected", from);
            ASSERT_GE(d, 0) << held.tail(30);
            ASSERT_EQ(ev.events()[static_cast<size_t>(d)].reason(), 7) << held.tail(30);
            from = static_cast<size_t>(d) + 1;
            leaf.networkConnected(true);
        }
        leaf.stop();
        EXPECT_GE(held.count(ILogger::error, "the relay refused this link's certificate for wss://127.0.0.1:" +
                                                 std::to_string(port) + ": tlsv1 alert unknown ca"),
                  static_cast<size_t>(DIALS))
            << held.tail(40);
        EXPECT_EQ(0u, held.count("error during websocket handshake")) << held.tail(40);
        for (const Event& e : ev.events())
            EXPECT_NE(e.kind, "connected");
    }
}

// An end point that drops the link without an alert right after the handshake (a front end, a
// relay going away) has said nothing of the link's certificate: whether or not it issues session
// tickets, the link came up and failed, and the next dial waits the long pause of a failed link.
TEST_F(LeafLink, DropWithoutAnAlertIsALinkFailureWithItsPauseWhateverTheTickets)
{
    struct
    {
        const char* name;
        const char* extra;
    } cases[] = {{"no tickets, closed", "--no-tickets --drop fin"},
                 {"no tickets, reset", "--no-tickets --drop reset"},
                 {"tickets, closed", "--drop fin"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        const int port = freePort();
        Child endPoint(pyRelay(port, "drop", c.extra), out("drop"));
        ASSERT_TRUE(endPoint.waitForOutput("READY"));
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(relay("127.0.0.1", port));
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));

        // The pause is only looked at, not waited out.
        const int p = ev.waitForKind("pausing");
        ASSERT_GE(p, 0) << log.tail(30);
        leaf.stop();
        EXPECT_TRUE(endPoint.waitForOutput("DROPPED")) << endPoint.output();
        std::vector<std::string> kinds;
        std::vector<int> reasons;
        for (const Event& e : ev.events())
        {
            kinds.push_back(e.kind);
            reasons.push_back(e.reason());
        }
        ASSERT_GE(kinds.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
                  (std::vector<std::string>{"connecting", "connected", "disconnected", "pausing"}));
        EXPECT_EQ(reasons[2], 3);
        const long pause = ev.events()[static_cast<size_t>(p)].msToNext();
        EXPECT_GE(pause, 15000);
        EXPECT_LE(pause, 44999);
        EXPECT_EQ(0u, log.count("refused")) << log.tail(30);
    }
}

TEST_F(LeafLink, Tls12OnlyMeetsTls13OnlyServerWithFailure)
{
    setenv("SONVEK_TLS_VERSION", "1.2", 1);
    struct
    {
        const char* name;
        const char* serverArgs;
        bool connects;
    } cases[] = {{"TLS 1.3 only server", "-tls1_3", false}, {"default server", "", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        Child server(sServer(port, "relay-ip", c.serverArgs), out("tls12"));
        ASSERT_TRUE(server.waitForOutput("ACCEPT"));
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(relay("127.0.0.1", port));
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));
        int i = ev.waitFor([](const Event& e) { return e.kind == "connected" || e.kind == "disconnected"; });
        ASSERT_GE(i, 0);
        const Event e = ev.events()[static_cast<size_t>(i)];
        if (c.connects)
        {
            EXPECT_EQ(e.kind, "connected");
            EXPECT_EQ(SSL_version(leaf._ssl.get()), TLS1_2_VERSION);
        }
        else
        {
            EXPECT_EQ(e.kind, "disconnected");
            EXPECT_EQ(e.reason(), 7);
        }
        leaf.stop();
    }
}

TEST_F(LeafLink, RelayCertificateMustNameTheRelay)
{
    struct
    {
        const char* name;
        const char* cert;
        const char* sni;
        bool connects;
    } cases[] = {{"DNS name, no SNI, literal address", "relay-dns", "", false},
                 {"DNS name matching the SNI", "relay-dns", "relay.test", true},
                 {"IP address for a literal", "relay-ip", "", true},
                 {"IP certificate, other SNI", "relay-ip", "relay.test", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        Child server(sServer(port, c.cert), out("names"));
        ASSERT_TRUE(server.waitForOutput("ACCEPT"));
        RecordingEvents ev;
        KestrixCluster cl;
        Kestrix k = relay("127.0.0.1", port);
        k.sni = c.sni;
        cl.kestrixs.push_back(k);
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));
        int i = ev.waitFor([](const Event& e) { return e.kind == "connected" || e.kind == "disconnected"; });
        ASSERT_GE(i, 0);
        const Event e = ev.events()[static_cast<size_t>(i)];
        EXPECT_EQ(e.kind, c.connects ? "connected" : "disconnected");
        if (!c.connects)
        {
            EXPECT_EQ(e.reason(), 7);
        }
        leaf.stop();
    }
}

TEST_F(LeafLink, WebSocketFramesArriveOnceEachInOrder)
{
    const int port = freePort();
    Child relayProc(pyRelay(port, "frames"), out("wsframes"));
    ASSERT_TRUE(relayProc.waitForOutput("READY"));

    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
    auto leaf = makeLeaf({relay("127.0.0.1", port, Kestrix::kxpTlsWs)});
    leaf->setIncomingFrameObserver([&](const uint8_t* f, size_t n) {
        std::lock_guard<std::mutex> g(lock);
        frames.emplace_back(f, f + n);
    });
    leaf->start();
    ASSERT_GE(events.waitForKind("connected"), 0);

    auto count = [&] {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    };
    for (int i = 0; i < HANG_MS / 20 && count() < 7; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leaf->stop();

    ASSERT_EQ(frames.size(), 7u);
    const std::vector<std::string> payloads = {"first", "split-over-records", "pair-a", "pair-b", "", "masked", ""};
    for (size_t i = 0; i < frames.size(); i++)
    {
        SCOPED_TRACE(i);
        ProtocolUtils::ProtocolHeader_t h;
        ASSERT_GE(frames[i].size(), sizeof(h));
        memcpy(&h, frames[i].data(), sizeof(h));
        const unsigned version = h.version, op = h.op, txn = h.txn, payloadSize = h.payloadSize;
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(op, 9u);
        EXPECT_EQ(txn, i + 1);
        ASSERT_EQ(frames[i].size(), ProtocolUtils::HEADER_SIZE + payloadSize);
        if (i == 4)
        {
            ASSERT_EQ(payloadSize, ProtocolUtils::MAX_PAYLOAD_SIZE);
            bool same = true;
            for (size_t j = 0; j < payloadSize; j++)
                same = same && frames[i][ProtocolUtils::HEADER_SIZE + j] == j % 251;
            EXPECT_TRUE(same);
        }
        else
        {
            EXPECT_EQ(std::string(frames[i].begin() + ProtocolUtils::HEADER_SIZE, frames[i].end()), payloads[i]);
        }
    }
    std::string o = relayProc.output();
    EXPECT_NE(o.find("REQUEST GET / HTTP/1.1"), std::string::npos) << o;
    EXPECT_NE(o.find("HOST 127.0.0.1:" + std::to_string(port)), std::string::npos) << o;
    EXPECT_NE(o.find("PROTOCOLS qmx-kestrix-v1\n"), std::string::npos) << o;
}

TEST_F(LeafLink, WebSocketProtocolViolationsDropTheLinkWithTheLongPause)
{
    struct
    {
        const char* scenario;
        const char* why;
    } cases[] = {{"toolarge", "invalid payload size"}, {"version2", "invalid protocol version"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        const int port = freePort();
        Child relayProc(pyRelay(port, c.scenario), out(c.scenario));
        ASSERT_TRUE(relayProc.waitForOutput("READY"));
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(relay("127.0.0.1", port, Kestrix::kxpTlsWs));
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));
        int up = ev.waitForKind("connected");
        ASSERT_GE(up, 0);
        int down = ev.waitForKind("disconnected", static_cast<size_t>(up));
        ASSERT_GE(down, 0);
        EXPECT_EQ(ev.events()[static_cast<size_t>(down)].reason(), 3);
        int p = ev.waitForKind("pausing", static_cast<size_t>(down));
        ASSERT_GE(p, 0);
        const long pause = ev.events()[static_cast<size_t>(p)].msToNext();
        EXPECT_GE(pause, 15000);
        EXPECT_LE(pause, 44999);
        EXPECT_GT(log.count(std::string(c.why) + " - pausing for"), 0u);

        // The network coming back ends the pause at once: the next dial comes long before it is over.
        leaf.networkConnected(true);
        EXPECT_GE(ev.waitForKind("connecting", static_cast<size_t>(p) + 1, 10000), 0);
        EXPECT_GT(log.count("reconnect pause was short-circuited"), 0u);
        leaf.stop();
    }
}

TEST_F(LeafLink, RedirectMovesTheNextAttempt)
{
    const int target = freePort();
    Child targetProc(pyRelay(target, "frames"), out("target"));
    ASSERT_TRUE(targetProc.waitForOutput("READY"));
    const int first = freePort();
    Child firstProc(pyRelay(first, "redirect",
                            "--location https://127.0.0.1:" + std::to_string(target) + "/moved/here"),
                    out("redirect"));
    ASSERT_TRUE(firstProc.waitForOutput("READY"));

    auto leaf = makeLeaf({relay("127.0.0.1", first, Kestrix::kxpTlsWs)});
    leaf->start();
    int c = events.waitForKind("connected");
    ASSERT_GE(c, 0);
    const Event e = events.events()[static_cast<size_t>(c)];
    EXPECT_EQ(e.detail["port"], target);
    EXPECT_EQ(e.detail["path"], "/moved/here");
    EXPECT_EQ(e.detail["protocol"], "wss");
    EXPECT_TRUE(targetProc.waitForOutput("REQUEST GET /moved/here HTTP/1.1"));
    EXPECT_TRUE(targetProc.waitForOutput("HOST 127.0.0.1:" + std::to_string(target)));
    // The configured relay is still the one described.
    EXPECT_EQ(leaf->getDescriptor(), "127.0.0.1:" + std::to_string(first));
    leaf->stop();
}

TEST_F(LeafLink, TwoRelayClusterRollsOver)
{
    const int good = freePort();
    Child server(sServer(good, "relay-ip"), out("rollover"));
    ASSERT_TRUE(server.waitForOutput("ACCEPT"));

    auto leaf = makeLeaf({relay("127.0.0.1", freePort()), relay("127.0.0.1", good)}, 1);
    leaf->start();
    int c = events.waitForKind("connected");
    ASSERT_GE(c, 0);
    auto ev = events.events();
    EXPECT_EQ(ev[static_cast<size_t>(c)].detail["port"], good);
    EXPECT_TRUE(isDisconnect(ev[1], 6));
    leaf->stop();
}

TEST_F(LeafLink, StopReturnsWithinASecondFromEveryState)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespaces here";
    NetNamespace far;
    VethPair veth(&ns, "10.78.0.1/24", &far, "");
    ASSERT_TRUE(veth.ok());
    ASSERT_TRUE(vanishAt(ns, veth, "10.78.0.2"));
    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());

    const int tlsPort = freePort();
    Child tlsServer(sServer(tlsPort, "relay-ip"), out("stop-tls"));
    ASSERT_TRUE(tlsServer.waitForOutput("ACCEPT"));
    const int silentPort = freePort();
    Child silent(pyRelay(silentPort, "silent"), out("stop-silent"));
    ASSERT_TRUE(silent.waitForOutput("READY"));
    // Breaks the protocol at once: the link then pauses for a long time.
    const int breakingPort = freePort();
    Child breaking(pyRelay(breakingPort, "version2"), out("stop-breaking"));
    ASSERT_TRUE(breaking.waitForOutput("READY"));
    // Issues no tickets and never answers: the link waits for its verdict.
    const int mutePeerPort = freePort();
    Child mutePeer(pyRelay(mutePeerPort, "mute", "--no-tickets"), out("stop-mute"));
    ASSERT_TRUE(mutePeer.waitForOutput("READY"));

    // Accepts TCP and never speaks TLS.
    int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(mute, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
    const int mutePort = ntohs(a.sin_port);

    Kestrix vanishing = relay("10.78.0.2", 7443);
    vanishing.connectionTimeoutSecs = 30;

    struct
    {
        const char* state;
        Kestrix kx;
        const char* waitForLog;         // a line of the link's, or
        const Child* waitForPeer;       // the peer's word that the link's first bytes arrived
    } cases[] = {{"pausing", relay("127.0.0.1", breakingPort, Kestrix::kxpTlsWs), "pause for", nullptr},
                 {"connecting", vanishing, "trying kx ipv4 connection", nullptr},
                 {"TLS handshake", relay("127.0.0.1", mutePort), "connected kx ipv4 connection", nullptr},
                 {"relay verdict", relay("127.0.0.1", mutePeerPort), nullptr, &mutePeer},
                 {"upgrade wait", relay("127.0.0.1", silentPort, Kestrix::kxpTlsWs), "waiting for websocket handshake",
                  nullptr},
                 {"link up", relay("127.0.0.1", tlsPort), "connected to tcp://", nullptr}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        CapturingLogger caseLog;
        RecordingEvents ev;
        KestrixCluster cl;
        cl.kestrixs.push_back(c.kx);
        Leaf leaf(&ev, nullptr, "device", "node");
        ASSERT_TRUE(startOverIpv4(leaf, cl));
        if (c.waitForPeer != nullptr)
            ASSERT_TRUE(c.waitForPeer->waitForOutput("FIRSTBYTE"));
        else
            ASSERT_TRUE(caseLog.waitFor(c.waitForLog, HANG_MS));
        // Let the thread settle into its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t errorsBefore = caseLog.count(ILogger::error, "");
        const size_t eventsBefore = ev.events().size();
        auto t0 = std::chrono::steady_clock::now();
        leaf.stop();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 1000);
        EXPECT_FALSE(leaf.isTransportEstablished());
        // A stop is no failure: the socket it shuts under a waiting read must not read as a TLS error.
        EXPECT_EQ(caseLog.count(ILogger::error, ""), errorsBefore) << caseLog.tail(20);
        // Nor does the owner hear anything of the link after its stop but its ordinary disconnection:
        // no connection that came up meanwhile, no failed set-up.
        std::vector<Event> after = ev.events();
        after.erase(after.begin(), after.begin() + static_cast<long>(eventsBefore));
        ASSERT_EQ(after.size(), 1u) << caseLog.tail(20);
        EXPECT_TRUE(isDisconnect(after[0], 3)) << after[0].kind << " " << after[0].reason();
    }
    ::close(mute);
}
