/*
 * Runs UrlRetriever against real peers: a Python HTTPS server with several certificates, openssl
 * s_server, a listener that does not accept, and a name server that holds its queries. Pki creates
 * the certificates once for the suite, and HttpsServer is started on first use and shared. Most
 * tests go through fetch(), which configures a retriever, waits for its callback and destroys it
 * before returning the result. What the server saw is read back from requests.jsonl, and what the
 * retriever logged from _log.
 */
#include "UrlRetriever.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Uses the steady clock, so a change of the system time cannot distort a measured duration.
    // Fractions of a millisecond are cut off.
    long msSince(Clock::time_point t)
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
    }

    // A child process with a pipe on its standard input and its output in files. Closing the pipe
    // ends the test servers, so they never outlive a crashed test.
    class Child
    {
    public:
        // Starts argv[0], looked up in PATH. Standard output is truncated at the start while
        // standard error is appended, so several children can share one error log. After any
        // failure _pid stays -1 and ok() is false.
        Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err)
        {
            int in[2];
            // Close-on-exec keeps the write end out of this and later children. A copy held by one
            // of them would keep the pipe open after the destructor closed it. The duplicate on
            // descriptor 0 does not inherit the flag.
            if (pipe2(in, O_CLOEXEC) != 0)
                return;
            _stdin = in[1];
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            // The array borrows the strings of argv, which outlive the spawn call, and must end
            // with a null pointer.
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            if (posix_spawnp(&_pid, args[0], &fa, nullptr, args.data(), environ) != 0)
                _pid = -1;
            posix_spawn_file_actions_destroy(&fa);
            // The parent keeps only the write end. With the read end closed here, writing to a
            // child that has gone fails instead of filling the pipe.
            close(in[0]);
        }

        ~Child()
        {
            if (_stdin >= 0)
                close(_stdin);
            // The guard matters: kill() with -1 would signal every process this user may signal.
            // waitForExit() also sets -1 once it has reaped the child, so a process number that is
            // in use again is not hit.
            if (_pid > 0)
            {
                kill(_pid, SIGTERM);
                waitpid(_pid, nullptr, 0);
            }
        }

        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;

        bool ok() const { return _pid > 0; }
        pid_t pid() const { return _pid; }
        // Writes once and ignores the result, so a short write is not continued.
        void say(const std::string& text) { (void)!write(_stdin, text.data(), text.size()); }

        // Waits (bounded) for the process to end by itself.
        bool waitForExit(int timeoutMs)
        {
            // WNOHANG makes waitpid return 0 while the child runs, so each poll is brief. A
            // successful wait reaps the child and clears _pid; after that ok() is false and
            // another call returns true at once.
            return eventually([&] {
                if (_pid <= 0)
                    return true;
                if (waitpid(_pid, nullptr, WNOHANG) != _pid)
                    return false;
                _pid = -1;
                return true;
            }, timeoutMs);
        }

    private:
        pid_t _pid = -1;
        int _stdin = -1;
    };

    // The certificates of the tests, made with the openssl command: the client certificate from a
    // CA of its own; from the servers' CA (the one the retriever trusts) server certificates for
    // 127.0.0.1 and localhost (good, expired, not yet valid) and one for another name; one from a CA
    // nobody trusts; a self-signed one; and the good one with the servers' CA behind it.
    struct Pki
    {
        // Empty when no directory could be made, which tells the destructor that there is nothing
        // to remove.
        std::string dir;
        bool ok = false;
        // What the openssl script printed, errors included; SetUp shows it when ok is false.
        std::string log;

        std::string file(const std::string& name) const { return dir + "/" + name; }
        std::string text(const std::string& name) const { return readFileText(file(name)); }

        Pki()
        {
            // mkdtemp replaces the X's in place, so the template has to be a writable array.
            char tmpl[] = "/tmp/sv-urlretriever-XXXXXX";
            if (mkdtemp(tmpl) == nullptr)
                return;
            dir = tmpl;
            const std::string config =
                "[ ca ]\ndefault_ca = test_ca\n"
                "[ test_ca ]\ndatabase = " + dir + "/index.txt\nnew_certs_dir = " + dir + "/issued\n"
                "serial = " + dir + "/serial\ndefault_md = sha256\npolicy = any_name\nunique_subject = no\n"
                "[ any_name ]\ncommonName = supplied\n"
                "[ server_ext ]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
                "[ elsewhere_ext ]\nbasicConstraints = critical,CA:FALSE\nextendedKeyUsage = serverAuth\n"
                "subjectAltName = DNS:elsewhere.example\n"
                "[ client_ext ]\nbasicConstraints = critical,CA:FALSE\nextendedKeyUsage = clientAuth\n";
            FILE* f = fopen(file("ca.cnf").c_str(), "w");
            if (f == nullptr)
                return;
            fputs(config.c_str(), f);
            fclose(f);

            // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
            const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
            // This helper and the two after it run nothing; they return lines of shell text that
            // are joined into one script.
            auto ca = [&](const std::string& name, const std::string& cn) {
                return "openssl req -x509" + ec + " -days 2 -subj '/CN=" + cn + "' -keyout " + name +
                       ".key -out " + name + ".pem -addext basicConstraints=critical,CA:TRUE"
                       " -addext keyUsage=critical,keyCertSign,cRLSign\n";
            };
            auto csr = [&](const std::string& name, const std::string& cn) {
                return "openssl req -new" + ec + " -subj '/CN=" + cn + "' -keyout " + name + ".key -out " + name +
                       ".csr\n";
            };
            // Goes through "openssl ca", which accepts explicit start and end dates, as the
            // expired and the not yet valid certificate need. It relies on the database, serial
            // file and issued directory that the script creates first.
            auto issue = [&](const std::string& name, const std::string& ext, const std::string& dates) {
                return "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " + name +
                       ".csr -out " + name + ".pem -extensions " + ext + " " + dates + "\n";
            };
            // The order counts: a CA must exist before it signs, and server.pem before it is
            // joined into chain.pem. "set -e" ends the script at the first failing command, so a
            // status of 0 means that all of them worked. The cd lets the commands use bare file
            // names such as ca.cnf.
            const std::string script =
                "set -e\ncd " + dir + "\nmkdir issued\ntouch index.txt\necho 1000 > serial\n" +
                ca("ca", "Sonvek Test CA") + ca("clientca", "Sonvek Client CA") + ca("other-ca", "Some Other CA") +
                csr("client", "sonvek-client") +
                "openssl x509 -req -in client.csr -CA clientca.pem -CAkey clientca.key -CAcreateserial"
                " -days 2 -out client.pem -extfile ca.cnf -extensions client_ext\n" +
                csr("server", "gateway") + issue("server", "server_ext", "-days 2") +
                csr("expired", "gateway") +
                issue("expired", "server_ext", "-startdate 20200101000000Z -enddate 20210101000000Z") +
                csr("notyet", "gateway") +
                issue("notyet", "server_ext", "-startdate 20990101000000Z -enddate 20991231000000Z") +
                csr("elsewhere", "elsewhere.example") + issue("elsewhere", "elsewhere_ext", "-days 2") +
                csr("unknownca", "gateway") +
                "openssl x509 -req -in unknownca.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial"
                " -days 2 -out unknownca.pem -extfile ca.cnf -extensions server_ext\n"
                "openssl req -x509" + ec + " -days 2 -subj /CN=gateway -keyout self.key -out self.pem"
                " -addext subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "cat server.pem ca.pem > chain.pem\n";
            int status = -1;
            log = commandOutputStatus("(" + script + ") 2>&1", &status);
            ok = (status == 0);
        }

        ~Pki()
        {
            if (!dir.empty())
                commandOutputStatus("rm -rf " + dir, nullptr);
        }
    };

    // https_test_server.py with the given listeners; ports() once they all listen.
    class HttpsServer
    {
    public:
        // Each listener is written as name:certificate:key, with a fixed port as an optional
        // fourth part. The constructor returns when the ports file has content, or after 30
        // seconds without it; ok() tells the two apart.
        HttpsServer(const Pki& pki, const std::vector<std::string>& listeners)
        {
            std::vector<std::string> argv = {"python3", std::string(SV_TEST_SOURCE_DIR) + "/https_test_server.py",
                                             "--dir", pki.dir};
            for (const std::string& l : listeners)
            {
                argv.push_back("--listen");
                argv.push_back(l);
            }
            _child.reset(new Child(argv, "/dev/null", pki.file("server.log")));
            if (!_child->ok())
                return;
            // The file name contains the child's process number, so a second server in the same
            // directory does not mistake the first one's ports for its own.
            const std::string ready = pki.file("ports-" + std::to_string(_child->pid()) + ".json");
            if (!eventually([&] { return !readFileText(ready).empty(); }, 30000))
                return;
            // Parsing without exceptions turns bad JSON into a discarded value, which is no
            // object, so ok() reports false.
            _ports = nlohmann::json::parse(readFileText(ready), nullptr, false);
        }

        bool ok() const { return _ports.is_object(); }
        // Call only when ok() is true, since value() throws on anything but an object. An unknown
        // listener name gives 0.
        int port(const char* name) const { return _ports.value(name, 0); }

    private:
        std::unique_ptr<Child> _child;
        nlohmann::json _ports;
    };

    struct FetchResult
    {
        bool begun = false;
        int callbacks = 0;              // counted after the retriever is gone: exactly once
        // -1 means that no callback ran; a fetch that ended without a response reports 0.
        int status = -1;
        std::string body;
        long elapsedMs = -1;            // from beginFetch to the callback
    };

    // Runs one fetch to its callback and destroys the retriever. configure sees a retriever set up
    // for the good listener; it changes what the case is about.
    FetchResult fetch(const std::function<void(UrlRetriever&)>& configure, int waitMs = EVENT_WAIT_MS)
    {
        std::mutex m;
        std::condition_variable cv;
        FetchResult out;
        Clock::time_point started;
        {
            // The inner scope destroys the retriever before the result is returned, so a second
            // callback during destruction would still be counted. The mutex, condition variable
            // and result are declared outside because the callback uses them.
            UrlRetriever r;
            configure(r);
            r.setCompletionCb([&](UrlRetriever* done) {
                std::lock_guard<std::mutex> g(m);
                ++out.callbacks;
                out.elapsedMs = msSince(started);
                out.status = done->getHttpStatus();
                // The body is copied inside the callback because the retriever that holds it is
                // gone when fetch() returns.
                out.body.assign(reinterpret_cast<const char*>(done->getBody()), done->getBodySize());
                cv.notify_all();
            });
            // Set before beginFetch, since the callback may run on another thread right away and
            // reads it.
            started = Clock::now();
            out.begun = r.beginFetch();
            // A refused start brings no callback, so waiting would only use up the time limit.
            if (out.begun)
            {
                // The lock ends with this block, before the retriever is destroyed. A callback
                // that arrives during destruction needs the same mutex.
                std::unique_lock<std::mutex> g(m);
                cv.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return out.callbacks > 0; });
            }
        }
        return out;
    }

    // One request as the Python server recorded it. The client field holds the name from the
    // client certificate.
    struct Request
    {
        std::string listener;
        std::string host;
        std::string client;
        std::string sni;                // "-" when none was sent
    };

    std::vector<Request> requestsFor(const Pki& pki, const std::string& path)
    {
        // Reads one JSON object per line. A last line without a newline is still used, and lines
        // that do not parse are skipped. The path must match exactly, query included. As the file
        // grows over the whole suite, tests that count requests need paths of their own.
        std::vector<Request> out;
        const std::string text = readFileText(pki.file("requests.jsonl"));
        size_t pos = 0;
        while (pos < text.size())
        {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            nlohmann::json j = nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false);
            pos = end + 1;
            if (!j.is_object() || j.value("path", "") != path)
                continue;
            Request r;
            r.listener = j.value("listener", "");
            // A null or missing value becomes empty text. On this mutable object, operator[] adds
            // null for a missing key instead of failing.
            r.host = j["host"].is_string() ? j["host"].get<std::string>() : "";
            r.client = j["client"].is_string() ? j["client"].get<std::string>() : "";
            r.sni = j["sni"].is_string() ? j["sni"].get<std::string>() : "-";
            out.push_back(r);
        }
        return out;
    }

    // 80 rounds of all 256 values make 20480 bytes. Zero bytes and line ends are among them, so
    // treating the body as C text or as lines would change it.
    std::string everyByteValue()
    {
        std::string s;
        for (int i = 0; i < 80; ++i)
            for (int b = 0; b < 256; ++b)
                s += static_cast<char>(b);
        return s;
    }
}

class UrlRetrieverTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Refused handshakes and dropped connections must cost the fetch, never the process.
        signal(SIGPIPE, SIG_IGN);
        // Made once for the suite, since generating the keys and certificates runs many openssl
        // commands.
        _pki = new Pki();
    }

    // The listeners, started by the tests that talk to them (a Python start is the dearest part of
    // a case here).
    static bool startServer()
    {
        // Every test shares the same server. A failed start is not repeated: the pointer stays
        // set, and later calls return false as well.
        if (_server == nullptr)
            _server = new HttpsServer(*_pki, {"good:server.pem:server.key", "elsewhere:elsewhere.pem:elsewhere.key",
                                              "expired:expired.pem:expired.key", "notyet:notyet.pem:notyet.key",
                                              "unknownca:unknownca.pem:unknownca.key", "self:self.pem:self.key",
                                              "chain:chain.pem:server.key"});
        if (!_server->ok())
            fprintf(stderr, "%s\n", readFileText(_pki->file("server.log")).c_str());
        return _server->ok();
    }

    static void TearDownTestSuite()
    {
        // The server goes first because it works with files in the directory that the Pki
        // destructor removes.
        delete _server;
        _server = nullptr;
        delete _pki;
        _pki = nullptr;
    }

    // If the certificates could not be made, each test fails here with the output of openssl
    // instead of a puzzling TLS error.
    void SetUp() override
    {
        ASSERT_TRUE(_pki->ok) << _pki->log;
    }

    // A failed case shows what the retrievers logged and what the servers said.
    void TearDown() override
    {
        if (!HasFailure())
            return;
        // Every retriever is gone by now: nothing logs any more.
        for (const CapturingLogger::Line& l : _log.lines())
            if (l.text.find("far-end certificate:") == std::string::npos)
                fprintf(stderr, "%s: %s\n", l.tag.c_str(), l.text.c_str());
        fprintf(stderr, "--- server.log:\n%s\n", readFileText(_pki->file("server.log")).c_str());
    }

    // The good listener over mutual TLS, trusting the test CA, within budgetMs.
    void configureGood(UrlRetriever& r, const std::string& path, uint32_t budgetMs = 4000)
    {
        r.setHost("127.0.0.1");
        // Port 0 stands in when no server was started; tests that run without one set their own
        // port or expect the fetch to be refused.
        r.setPort(_server != nullptr ? _server->port("good") : 0);
        r.setUri(path.c_str());
        r.setUseTls(true);
        ConfigurationObjects::Tls tls;
        tls.caCertificates.push_back(_pki->text("ca.pem"));
        // Tests that need other trust settings or another port call the setters again after
        // configureGood.
        r.setTlsConfiguration(&tls);
        r.setTlsCertificateAndKeyPem(_pki->text("client.pem").c_str(), _pki->text("client.key").c_str());
        r.setMaxOperationTimeMs(budgetMs);
    }

    // One logger per test, as gtest builds a new fixture object each time, so counts start at
    // zero. Being a member, it is still there for TearDown.
    CapturingLogger _log{ILogger::debug};

    static Pki* _pki;
    static HttpsServer* _server;
};

Pki* UrlRetrieverTest::_pki = nullptr;
HttpsServer* UrlRetrieverTest::_server = nullptr;

TEST_F(UrlRetrieverTest, FetchesOverMutualTlsWithinTheBodyRules)
{
    ASSERT_TRUE(startServer());
    std::string limit;
    // The pattern repeats every 251 bytes, which no power of two is a multiple of, so data lost or
    // repeated in blocks of such a size would not match.
    for (size_t i = 0; i < UrlRetriever::MAX_BODY_BYTES; ++i)
        limit += static_cast<char>(i % 251);

    struct Case
    {
        const char* path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/split", 200, everyByteValue()},                       // head and body over several writes and reads
        {"/lower", 200, "lower"},                                // "content-length" in lower case
        {"/chunked", 200, "chunked body, p1art 2" + std::string(3000, 'x')},
        {"/nolength", 200, ""},                                  // no Content-Length: no body is read
        {"/status/404", 404, "not here"},
        {"/limit", 200, limit},                                  // the body limit is inclusive
        {"/samelengths", 200, "hello"},                          // identical Content-Length values agree
        // Failed fetches keep their status and lose the body.
        {"/short", 200, ""},                                     // the connection ends before the length
        {"/badlength", 200, ""},                                 // Content-Length "5x"
        {"/twolengths", 200, ""},                                // Content-Length 5 and 6: no length to trust
        {"/huge", 200, ""},                                      // announced above the limit
        {"/bigchunked", 200, ""},                                // a chunk above the limit
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const FetchResult f = fetch([&](UrlRetriever& r) { configureGood(r, c.path); });
        ASSERT_TRUE(f.begun);
        EXPECT_EQ(1, f.callbacks);
        EXPECT_EQ(c.status, f.status);
        // Size and content are checked apart, and the content as a plain condition, so a mismatch
        // does not print a large binary body.
        EXPECT_EQ(c.body.size(), f.body.size());
        EXPECT_TRUE(c.body == f.body);

        // The server saw one request, with the client certificate and the Host it was given.
        const std::vector<Request> seen = requestsFor(*_pki, c.path);
        // Each path occurs once in the table, so a single record also shows that a failed response
        // did not lead to a second request.
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ("sonvek-client", seen[0].client);
        EXPECT_EQ("127.0.0.1", seen[0].host);
        EXPECT_EQ("-", seen[0].sni) << "no server name goes out for an IP address";
    }
    EXPECT_EQ(0u, _log.count("denying access"));
    // The log covers all cases. Only /twolengths may add this line; /samelengths repeats one value
    // and must not.
    EXPECT_EQ(1u, _log.count("conflicting Content-Length values - response refused"));
}

TEST_F(UrlRetrieverTest, UriHoldingAWholeUrl)
{
    ASSERT_TRUE(startServer());
    const std::string url = "https://127.0.0.1:" + std::to_string(_server->port("good")) + "/a/b?x=1#top";
    const FetchResult f = fetch([&](UrlRetriever& r) {
        configureGood(r, url);
        // Host and port are overwritten after configureGood, so the address has to come from the
        // URL.
        r.setHost("");
        r.setPort(0);
    });
    ASSERT_TRUE(f.begun);
    EXPECT_EQ(200, f.status);
    EXPECT_EQ("path=/a/b", f.body);
    const std::vector<Request> seen = requestsFor(*_pki, "/a/b?x=1");
    ASSERT_EQ(1u, seen.size()) << "the query goes with the path, the fragment stays behind";
    EXPECT_EQ("127.0.0.1", seen[0].host) << "the Host header carries no port";
}

TEST_F(UrlRetrieverTest, ServerThatNeverAnswersEndsAtTheBudget)
{
    ASSERT_TRUE(startServer());
    // A listener whose connections are never accepted: the TLS handshake goes unanswered.
    int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system picks a free one; getsockname below writes it
    // back into the structure for the case table.
    ASSERT_EQ(0, ::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // The kernel completes TCP connections into the backlog without accept(), so the connect
    // succeeds and only the TLS handshake waits.
    ASSERT_EQ(0, ::listen(mute, 4));
    socklen_t len = sizeof(a);
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);

    constexpr uint32_t kBudgetMs = 700;
    struct Case
    {
        const char* name;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"request sent, no answer", _server->port("good"), "/silent"},
        {"handshake never answered", ntohs(a.sin_port), "/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const FetchResult f = fetch([&](UrlRetriever& r) {
            configureGood(r, c.path, kBudgetMs);
            r.setPort(c.port);
        });
        ASSERT_TRUE(f.begun);
        EXPECT_EQ(1, f.callbacks);
        EXPECT_EQ(0, f.status);
        EXPECT_EQ("", f.body);
        // With a budget of 700 ms the callback must come between 680 and 1700 ms. The lower bound
        // catches a fetch that gives up early, the upper one a fetch that overruns its budget.
        EXPECT_GE(f.elapsedMs, static_cast<long>(kBudgetMs) - 20);
        EXPECT_LE(f.elapsedMs, static_cast<long>(kBudgetMs) + 1000);
    }
    ::close(mute);
}

TEST_F(UrlRetrieverTest, HostNameLookupCountsAgainstTheBudget)
{
    // The system resolver asks a name server that holds every query: left alone, it would wait 20 s.
    const std::string resolvConf = _pki->file("resolv.conf");
    // The private network and mount namespaces keep the changes made for this lookup away from the
    // rest of the machine. A false result means they could not be had, and the test is skipped.
    const bool ran = runInPrivateNamespaces(CLONE_NEWNET | CLONE_NEWNS, "", [&] {
        HeldNameServer dns(resolvConf);
        // A fatal failure returns from this lambda only, not from the test; the rest of the lambda
        // needs a working name server.
        ASSERT_EQ("", dns.failure());

        constexpr uint32_t kBudgetMs = 700;
        const FetchResult f = fetch([&](UrlRetriever& r) {
            configureGood(r, "/", kBudgetMs);
            r.setHost("gateway.test");
            r.setPort(8443);
        });
        EXPECT_TRUE(f.begun);
        EXPECT_EQ(1, f.callbacks);
        EXPECT_EQ(0, f.status);
        EXPECT_GE(f.elapsedMs, static_cast<long>(kBudgetMs) - 20);
        EXPECT_LE(f.elapsedMs, static_cast<long>(kBudgetMs) + 1000);
        EXPECT_EQ(1u, _log.count("getaddrinfo('gateway.test') did not answer within 700 ms"));

        // The lookup did reach the name server; once answered, its thread is gone too.
        size_t queries = 0;
        // The lookup thread can outlive the fetch, because it ends only when its query is
        // answered. Every poll answers what is held at that moment and adds it up, since a
        // resolver may send further queries after the first answer.
        EXPECT_TRUE(eventually([&] {
            queries += dns.answerHeld();
            const std::vector<std::string> threads = processThreadNames();
            return queries > 0 && std::find(threads.begin(), threads.end(), "addrResolver") == threads.end();
        })) << queries << " queries";
    });
    if (!ran)
        GTEST_SKIP() << "no private namespaces here";
}

TEST_F(UrlRetrieverTest, RetriesUntilAListenerAppears)
{
    // The number is picked while nobody listens on it; the late server is later told to use the
    // same port.
    const int port = freeLoopbackPort();
    std::mutex m;
    std::condition_variable cv;
    int callbacks = 0;
    int status = -1;
    std::string body;
    std::unique_ptr<HttpsServer> late;
    {
        // Declared after the variables its callback writes, so an early return from a failed
        // ASSERT destroys the retriever while they still exist.
        UrlRetriever r;
        // The server may take many seconds to start on a loaded machine; the fetch outlives that.
        configureGood(r, "/late", 60000);
        r.setPort(port);
        r.setCompletionCb([&](UrlRetriever* done) {
            std::lock_guard<std::mutex> g(m);
            ++callbacks;
            status = done->getHttpStatus();
            body.assign(reinterpret_cast<const char*>(done->getBody()), done->getBodySize());
            cv.notify_all();
        });
        ASSERT_TRUE(r.beginFetch());
        // The server starts only after a connection attempt has failed. Otherwise the first
        // attempt could succeed and no retry would be tested.
        ASSERT_TRUE(eventually([&] { return _log.contains("connect() failed"); }));
        late.reset(new HttpsServer(*_pki, {"late:server.pem:server.key:" + std::to_string(port)}));
        ASSERT_TRUE(late->ok());
        std::unique_lock<std::mutex> g(m);
        // The limit lies above the 60000 ms budget, so a fetch that runs out of time still
        // delivers its callback and shows up as a wrong status.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS + 60000), [&] { return callbacks > 0; }));
    }
    EXPECT_EQ(1, callbacks);
    EXPECT_EQ(200, status);
    EXPECT_EQ("path=/late", body);
    EXPECT_TRUE(_log.contains("pause for 1500 before connection"));
}

TEST_F(UrlRetrieverTest, CancelDuringTheBackOffReturnsPromptly)
{
    // Atomic because the callback may run on another thread and no mutex is used here.
    std::atomic<int> callbacks{0};
    UrlRetriever r;
    configureGood(r, "/", 60000);
    r.setPort(freeLoopbackPort());
    r.setCompletionCb([&](UrlRetriever* done) {
        EXPECT_EQ(0, done->getHttpStatus());
        EXPECT_EQ(0u, done->getBodySize());
        ++callbacks;
    });
    ASSERT_TRUE(r.beginFetch());
    // Cancelling before this line appears could meet the connection attempt instead of the pause.
    ASSERT_TRUE(eventually([&] { return _log.contains("pause for 1500 before connection"); }));

    const Clock::time_point t = Clock::now();
    r.cancel();
    // The pause lasts 1500 ms, so returning in under 500 ms shows that it was interrupted, not
    // waited out.
    EXPECT_LT(msSince(t), 500);
    EXPECT_EQ(1, callbacks.load()) << "the callback has run by the time cancel returns";
    r.cancel();
    EXPECT_EQ(1, callbacks.load());
}

TEST_F(UrlRetrieverTest, OpensslServerSeesTheClientCertificateAndServerName)
{
    const int port = freeLoopbackPort();
    const std::string out = _pki->file("s_server.out");
    const std::string cert = _pki->file("server.pem");
    const std::string key = _pki->file("server.key");
    // -Verify demands a client certificate, and -cert2 with -key2 serves clients that send the
    // name given by -servername. -naccept 1 makes the process end after one connection, which
    // waitForExit relies on below.
    Child sServer({"openssl", "s_server", "-Verify", "1", "-CAfile", _pki->file("clientca.pem"), "-cert", cert, "-key", key,
                   "-cert2", cert, "-key2", key, "-servername", "localhost", "-naccept", "1", "-accept",
                   "127.0.0.1:" + std::to_string(port)},
                  out, _pki->file("s_server.err"));
    ASSERT_TRUE(sServer.ok());
    // s_server prints ACCEPT when it is ready, so the fetch does not need a retry to get through.
    ASSERT_TRUE(eventually([&] { return readFileText(out).find("ACCEPT") != std::string::npos; }));

    // The complete request is compared byte for byte, so a changed header, order or spacing in the
    // retriever fails here.
    const std::string request = "GET /from/s_server HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Quillon Sonvek\r\n"
                                "Accept: */*\r\nCache-Control: max-age=0\r\n\r\n";
    std::mutex m;
    std::condition_variable cv;
    int callbacks = 0;
    int status = -1;
    std::string body;
    {
        UrlRetriever r;
        configureGood(r, "/from/s_server", 15000);
        // A name instead of an address, so that a server name is sent in the handshake.
        r.setHost("localhost");
        r.setPort(port);
        r.setCompletionCb([&](UrlRetriever* done) {
            std::lock_guard<std::mutex> g(m);
            ++callbacks;
            status = done->getHttpStatus();
            body.assign(reinterpret_cast<const char*>(done->getBody()), done->getBodySize());
            cv.notify_all();
        });
        ASSERT_TRUE(r.beginFetch());
        // s_server writes the decrypted data it receives to its output file. The answer goes out
        // only after the whole request has shown up there.
        ASSERT_TRUE(eventually([&] { return readFileText(out).find(request) != std::string::npos; }))
            << readFileText(out);
        // s_server passes its standard input on to the client. "from openssl" has 12 characters
        // and 11 are announced, so the last one must be left off.
        sServer.say("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nfrom openssl");
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&] { return callbacks > 0; }));
    }
    EXPECT_EQ(200, status);
    EXPECT_EQ("from openss", body) << "cut at the announced length";

    // The output is read after the process has ended, when nothing more can be added to it.
    ASSERT_TRUE(sServer.waitForExit(EVENT_WAIT_MS));
    const std::string seen = readFileText(out);
    EXPECT_NE(std::string::npos, seen.find("Hostname in TLS extension: \"localhost\"")) << seen;
    EXPECT_NE(std::string::npos, seen.find("Client certificate")) << seen;
    EXPECT_NE(std::string::npos, seen.find("subject=CN = sonvek-client")) << seen;
}

TEST_F(UrlRetrieverTest, ServerCertificatesItCannotTrustAreRefused)
{
    ASSERT_TRUE(startServer());
    // Some of the lambdas in the table refer to this string, so it has to outlive the loop.
    const std::string selfPem = _pki->text("self.pem");
    struct Case
    {
        const char* name;
        const char* listener;
        // Changes a configuration that already lists the test CA; null leaves it at that.
        std::function<void(ConfigurationObjects::Tls&)> tls;
        const char* denial;             // null: the fetch succeeds
    };
    const Case cases[] = {
        {"certificate for another name", "elsewhere", nullptr,
         "far-end's certificate does not name '127.0.0.1' - denying access"},
        {"expired certificate", "expired", nullptr, "far-end's certificate has expired - denying access"},
        {"certificate not valid yet", "notyet", nullptr, "far-end's certificate is not yet valid - denying access"},
        {"certificate from an unknown CA", "unknownca", nullptr, "X509_verify_cert returned 0, errorCode=20"},
        {"self-signed, allowed but not listed", "self",
         [](ConfigurationObjects::Tls& t) { t.allowSelfSignedCertificates = true; },
         "far-end presented a self-signed certificate - denying access"},
        {"self-signed, listed but not allowed", "self",
         [&](ConfigurationObjects::Tls& t) { t.caCertificates.push_back(selfPem); },
         "far-end presented a self-signed certificate - denying access"},
        {"self-signed, listed and allowed", "self",
         [&](ConfigurationObjects::Tls& t) {
             t.caCertificates.push_back(selfPem);
             t.allowSelfSignedCertificates = true;
         },
         nullptr},
        // A root the server sends along is a self-signed certificate it presents, like any other.
        {"root sent along, self-signed not allowed", "chain", nullptr,
         "far-end presented a self-signed certificate - denying access"},
        {"root sent along, listed and allowed", "chain",
         [](ConfigurationObjects::Tls& t) { t.allowSelfSignedCertificates = true; }, nullptr},
        {"unchecked: another name", "elsewhere", [](ConfigurationObjects::Tls& t) { t.verifyPeers = false; }, nullptr},
        {"unchecked: unknown CA", "unknownca", [](ConfigurationObjects::Tls& t) { t.verifyPeers = false; }, nullptr},
        {"CA named by a file reference, after an entry that is no certificate", "good",
         [&](ConfigurationObjects::Tls& t) {
             // This assignment replaces the list, so the CA is known only through the file
             // reference. The bad first entry must not keep the second from loading.
             t.caCertificates = {"not a certificate", "@file://" + _pki->file("ca.pem")};
         },
         nullptr},
    };

    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared for each case, because both the expected denial and the absence of one are
        // looked up in the log.
        _log.clear();
        // A path per case, such as /trust/0 and /trust/1, keeps the requests of earlier cases out
        // of the check for a refused server.
        const std::string path = "/trust/" + std::to_string(n++);
        const FetchResult f = fetch([&](UrlRetriever& r) {
            configureGood(r, path, 4000);
            r.setPort(_server->port(c.listener));
            ConfigurationObjects::Tls tls;
            // The test CA goes in before the case's own change, which can therefore add to the
            // list or replace it.
            tls.caCertificates.push_back(_pki->text("ca.pem"));
            if (c.tls)
                c.tls(tls);
            r.setTlsConfiguration(&tls);
        });
        ASSERT_TRUE(f.begun);
        EXPECT_EQ(1, f.callbacks);
        if (c.denial != nullptr)
        {
            EXPECT_EQ(0, f.status);
            EXPECT_EQ("", f.body);
            EXPECT_TRUE(_log.contains(c.denial));
            EXPECT_TRUE(requestsFor(*_pki, path).empty()) << "no request reaches a refused server";
        }
        else
        {
            EXPECT_EQ(200, f.status);
            EXPECT_EQ("path=" + path, f.body);
            EXPECT_EQ(0u, _log.count("denying access"));
            // A pinned self-signed certificate is taken as it is, without the CA-list check.
            EXPECT_EQ(0u, _log.count("X509_verify_cert returned"));
        }
    }
    // Works only because the case with the bad entry is the last in the table: the log is cleared
    // at the start of each case, so a case added after it would remove this line.
    EXPECT_TRUE(_log.contains("failed to load ca certificate(s) 'not a certificate' verification"));
}

TEST_F(UrlRetrieverTest, RefusesToBeginWithBytesThatWouldBreakTheRequest)
{
    struct Case
    {
        const char* name;
        std::string host;
        std::string uri;
        // When false, the client certificate is replaced by a PEM block whose content is broken,
        // while host and URI stay valid.
        bool clientCertificateLoads;
    };
    // Written out unchecked, the first host would end its header line and add X-Injected as
    // another header. The URI with line ends would turn one request into two.
    const Case cases[] = {
        {"CR LF in the host", "127.0.0.1\r\nX-Injected: 1", "/", true},
        {"LF in the host", "127.0.0.1\n", "/", true},
        {"space in the host", "127.0.0.1 x", "/", true},
        {"tab in the host", "127.0.0.1\t", "/", true},
        {"control byte in the host", "127.0.0.1\x01", "/", true},
        {"DEL in the host", "127.0.0.1\x7f", "/", true},
        {"CR LF in the URI", "127.0.0.1", "/a HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET /b", true},
        {"space in the URI", "127.0.0.1", "/a b", true},
        {"ESC in the URI", "127.0.0.1", "/a\x1b[0m", true},
        {"client certificate that does not load", "127.0.0.1", "/", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _log.clear();
        const FetchResult f = fetch([&](UrlRetriever& r) {
            configureGood(r, c.uri);
            // Set after configureGood, which would otherwise put the valid address back.
            r.setHost(c.host.c_str());
            if (!c.clientCertificateLoads)
                r.setTlsCertificateAndKeyPem("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n",
                                             _pki->text("client.key").c_str());
        });
        EXPECT_FALSE(f.begun);
        EXPECT_EQ(0, f.callbacks);
        EXPECT_EQ(0u, _log.count("trying connection")) << "no fetch thread ran";
    }
}

TEST_F(UrlRetrieverTest, StartedCancelledAndDestroyedFromOtherThreads)
{
    ASSERT_TRUE(startServer());
    // Retrievers begun on one thread, cancelled on a second and destroyed on a third, at every stage
    // of their fetch: connecting to nobody, mid-handshake or waiting for an answer, or done already.
    constexpr int kCount = 12;
    const int dead = freeLoopbackPort();
    std::vector<std::unique_ptr<UrlRetriever>> retrievers(kCount);
    std::vector<std::atomic<int>> callbacks(kCount);
    // Stored explicitly because before C++20 a default-constructed atomic has no defined value.
    for (auto& c : callbacks)
        c = 0;

    std::thread starter([&] {
        for (int i = 0; i < kCount; ++i)
        {
            retrievers[i].reset(new UrlRetriever());
            UrlRetriever& r = *retrievers[i];
            // The remainder by 3 selects the stage: 0 gets an answer, 1 connects to a port where
            // nobody listens, and 2 waits for a reply that does not come. Twelve retrievers give
            // four of each.
            configureGood(r, (i % 3 == 0) ? "/lower" : "/silent", 8000);
            if (i % 3 == 1)
                r.setPort(dead);
            // The index is captured by value, since the loop has moved on or ended by the time a
            // callback runs.
            r.setCompletionCb([&callbacks, i](UrlRetriever*) { ++callbacks[i]; });
            EXPECT_TRUE(r.beginFetch());
        }
    });
    // Joined before the other threads start, so they find the vector filled and every fetch begun.
    starter.join();

    std::mutex m;
    std::condition_variable cv;
    std::deque<int> cancelled;
    std::thread canceller([&] {
        for (int i = 0; i < kCount; ++i)
        {
            // Only even indexes are cancelled; the odd ones are destroyed without it, possibly in
            // mid-fetch. Combined with the remainder by 3, each of the six combinations occurs
            // twice.
            if (i % 2 == 0)
                retrievers[i]->cancel();
            // The index is handed over after cancel() has returned, so the destroyer does not
            // delete a retriever that is still inside that call.
            std::lock_guard<std::mutex> g(m);
            cancelled.push_back(i);
            cv.notify_all();
        }
    });
    std::thread destroyer([&] {
        for (int n = 0; n < kCount; ++n)
        {
            int i;
            {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return !cancelled.empty(); });
                i = cancelled.front();
                cancelled.pop_front();
            }
            // Destroyed outside the lock, so that a destructor waiting for its fetch does not hold
            // up the canceller.
            retrievers[i].reset();
        }
    });
    canceller.join();
    destroyer.join();
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(1, callbacks[i].load()) << "retriever " << i;

    // One destroyed from its own callback.
    std::atomic<bool> gone{false};
    // A raw pointer, because the callback takes over ownership and deletes the object. After
    // beginFetch the test must not touch it and watches only the flag.
    UrlRetriever* self = new UrlRetriever();
    configureGood(*self, "/lower");
    self->setCompletionCb([&gone](UrlRetriever* r) {
        delete r;
        gone = true;
    });
    ASSERT_TRUE(self->beginFetch());
    EXPECT_TRUE(eventually([&] { return gone.load(); }));
}
