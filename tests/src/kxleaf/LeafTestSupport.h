#pragma once

#include "ILeafNotifications.h"
#include "IStreamNotifications.h"
#include "Leaf.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace LeafTest
{
    // Hang guard only: waits end on the event they wait for.
    constexpr int HANG_MS = 20000;
    // Hang guard for what waits for the keys a link derives from the relay's UDP offer: its UDP
    // path, and every frame queued behind the offer on the link's queue, a registration answer
    // among them. The IV table costs a second of CPU in the sanitizer build, and took more than
    // 20 s on 8 cores at a load of 24.
    constexpr int UDP_SETUP_MS = 60000;

    inline std::string readFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    inline std::string hexUpper(const uint8_t* p, size_t n)
    {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < n; i++)
        {
            s += digits[p[i] >> 4];
            s += digits[p[i] & 0xF];
        }
        return s;
    }

    inline int sh(const std::string& cmd)
    {
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // A port nobody listens on right now.
    inline int freePort() { return freeLoopbackPort(); }

    // Starts a leaf on its cluster with the relays' names resolved to IPv4 only, as the loopback
    // relays of these cases listen.
    inline ::testing::AssertionResult startOverIpv4(Leaf& leaf, const ConfigurationObjects::KestrixCluster& cl)
    {
        leaf.setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
        if (!leaf.configure(&cl))
            return ::testing::AssertionFailure() << "the leaf refused its cluster";
        leaf.start();
        return ::testing::AssertionSuccess();
    }

    // A child process (run by /bin/sh) whose output goes to a file; its standard input stays open
    // until the object goes, which ends the child.
    class Child
    {
    public:
        Child(const std::string& cmd, const std::string& outFile) : _out(outFile)
        {
            int p[2];
            if (::pipe(p) != 0)
                return;
            _pid = ::fork();
            if (_pid == 0)
            {
                ::dup2(p[0], 0);
                int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(p[1]);
                ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(p[0]);
            _stdin = p[1];
        }
        ~Child()
        {
            if (_pid > 0)
            {
                ::kill(_pid, SIGTERM);
                ::waitpid(_pid, nullptr, 0);
            }
            if (_stdin >= 0)
                ::close(_stdin);
        }
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;

        std::string output() const { return readFile(_out); }

        // One line to the child's standard input.
        bool send(const std::string& line)
        {
            const std::string l = line + "\n";
            return _stdin >= 0 && ::write(_stdin, l.data(), l.size()) == static_cast<ssize_t>(l.size());
        }

        bool waitForOutput(const std::string& part, int ms = HANG_MS) const
        {
            return eventually([&] { return output().find(part) != std::string::npos; }, ms);
        }

    private:
        std::string _out;
        pid_t _pid = -1;
        int _stdin = -1;
    };

    struct Event
    {
        std::string kind;
        nlohmann::json detail;      // the inner "kestrixConnectionDetail"

        int reason() const { return detail.value("reason", -1); }
        long msToNext() const { return detail.value("msToNextConnectionAttempt", -1L); }
    };

    // Keeps every event of a link in order.
    class RecordingEvents : public ILeafNotifications
    {
    public:
        void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json* d) override { add("pausing", d); }
        void onLeafConnecting(Leaf*, void*, const nlohmann::json* d) override { add("connecting", d); }
        void onLeafConnected(Leaf*, void*, const nlohmann::json* d) override { add("connected", d); }
        void onLeafDisconnected(Leaf*, void*, const nlohmann::json* d) override { add("disconnected", d); }
        void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json* d) override { add("roundtrip", d); }

        // Waits until pred holds for the events so far; the index of the matching event or -1.
        int waitFor(const std::function<bool(const Event&)>& pred, size_t from = 0, int ms = HANG_MS)
        {
            std::unique_lock<std::mutex> g(_lock);
            int found = -1;
            _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
                for (size_t i = from; i < _events.size(); i++)
                {
                    if (pred(_events[i]))
                    {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            });
            return found;
        }

        int waitForKind(const std::string& kind, size_t from = 0, int ms = HANG_MS)
        {
            return waitFor([&](const Event& e) { return e.kind == kind; }, from, ms);
        }

        std::vector<Event> events()
        {
            std::lock_guard<std::mutex> g(_lock);
            return _events;
        }

    private:
        void add(const char* kind, const nlohmann::json* d)
        {
            std::lock_guard<std::mutex> g(_lock);
            Event e;
            e.kind = kind;
            if (d != nullptr && d->contains("kestrixConnectionDetail"))
                e.detail = (*d)["kestrixConnectionDetail"];
            _events.push_back(e);
            _cv.notify_all();
        }

        std::mutex _lock;
        std::condition_variable _cv;
        std::vector<Event> _events;
    };

    // A CA, relay certificates naming 127.0.0.1 or relay.test, a client certificate (its key also
    // protected by the pass phrase "secret", as client-enc.key), and a relay certificate from a CA
    // the link does not know; all made by the openssl command.
    class Pki
    {
    public:
        Pki()
        {
            char tmpl[] = "/tmp/sv-leaf-pki-XXXXXX";
            if (::mkdtemp(tmpl) == nullptr)
                return;
            dir = tmpl;
            const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
            std::string cmd = "cd " + dir + " && exec >openssl.log 2>&1";
            for (const char* ca : {"ca", "rogue-ca"})
            {
                cmd += std::string(" && openssl req -x509") + ec + "-keyout " + ca + ".key -out " + ca +
                       ".pem -days 2 -subj /CN=" + ca +
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
            }
            struct
            {
                const char* name;
                const char* ca;
                const char* san;
            } leaves[] = {{"relay-ip", "ca", "IP:127.0.0.1"},
                          {"relay-dns", "ca", "DNS:relay.test"},
                          {"client", "ca", "DNS:client.test"},
                          {"rogue", "rogue-ca", "IP:127.0.0.1"}};
            for (const auto& l : leaves)
            {
                std::string n = l.name;
                cmd += " && printf 'subjectAltName=" + std::string(l.san) + "\\n' > " + n + ".ext";
                cmd += " && openssl req" + ec + "-keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n;
                cmd += " && openssl x509 -req -in " + n + ".csr -CA " + l.ca + ".pem -CAkey " + l.ca +
                       ".key -CAcreateserial -days 2 -out " + n + ".pem -extfile " + n + ".ext";
            }
            cmd += " && openssl pkey -in client.key -aes256 -passout pass:secret -out client-enc.key";
            ok = sh(cmd) == 0;
        }
        ~Pki()
        {
            if (!dir.empty())
                sh("rm -rf " + dir);
        }

        std::string path(const std::string& f) const { return dir + "/" + f; }
        std::string pem(const std::string& f) const { return readFile(path(f)); }

        std::string dir;
        bool ok = false;
    };

    // A kestrixd configuration in pki.path(file): TLS on the port with the relay-dns certificate,
    // client certificates from ca demanded and verified; no UDP streaming, no watchdog, no signal
    // name to check and no refusals for CPU load. Returns its path.
    inline std::string writeRelayConfig(const Pki& pki, const std::string& file, const std::string& id, int port, int ioPools)
    {
        const nlohmann::json cfg = {
            {"id", id},
            {"listenPort", port},
            {"ipFamily", 4},
            {"ioPools", ioPools},
            {"certificate",
             {{"certificate", "@file://" + pki.path("relay-dns.pem")}, {"key", "@file://" + pki.path("relay-dns.key")}}},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + pki.path("ca.pem")}}}},
            {"requireClientAuthentication", true},
            {"udpStreaming", {{"enabled", false}}},
            {"watchdog", {{"enabled", false}}},
            {"configurationCheckSignalName", ""},
            {"limits", {{"denyNewConnectionCpuThreshold", 1000}}}};
        const std::string path = pki.path(file);
        std::ofstream(path) << cfg.dump(2);
        return path;
    }
    // What a link tells the owner of its streams, kept in order.
    class RecordingStreams : public IStreamNotifications
    {
    public:
        struct Note
        {
            std::string kind;       // "connected", "disconnected"
            uint16_t token;
            int reason;
        };

        void onStreamConnected(Leaf*, uint16_t token) override { note({"connected", token, -1}); }
        void onStreamDisconnected(Leaf*, uint16_t token, DisconnectedReason_t reason) override
        {
            note({"disconnected", token, static_cast<int>(reason)});
        }
        void onStreamBlobReceived(Leaf*, uint16_t token, uint8_t* bytes, size_t size) override
        {
            std::lock_guard<std::mutex> g(_lock);
            _blobs[token].emplace_back(bytes, bytes + size);
            _cv.notify_all();
        }

        bool waitForNote(const std::string& kind, uint16_t token, int ms = HANG_MS)
        {
            std::unique_lock<std::mutex> g(_lock);
            return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return findLocked(kind, token) != nullptr; });
        }

        // The reason of the first "disconnected" of token, or -1.
        int reasonOf(uint16_t token)
        {
            std::lock_guard<std::mutex> g(_lock);
            const Note* n = findLocked("disconnected", token);
            return (n != nullptr) ? n->reason : -1;
        }

        bool waitForBlobs(uint16_t token, size_t count, int ms = HANG_MS)
        {
            std::unique_lock<std::mutex> g(_lock);
            return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _blobs[token].size() >= count; });
        }

        std::vector<Note> notes()
        {
            std::lock_guard<std::mutex> g(_lock);
            return _notes;
        }

        std::vector<std::vector<uint8_t>> blobs(uint16_t token)
        {
            std::lock_guard<std::mutex> g(_lock);
            return _blobs[token];
        }

    private:
        void note(const Note& n)
        {
            std::lock_guard<std::mutex> g(_lock);
            _notes.push_back(n);
            _cv.notify_all();
        }

        const Note* findLocked(const std::string& kind, uint16_t token) const
        {
            for (const Note& n : _notes)
            {
                if (n.kind == kind && n.token == token)
                    return &n;
            }
            return nullptr;
        }

        std::mutex _lock;
        std::condition_variable _cv;
        std::vector<Note> _notes;
        std::map<uint16_t, std::vector<std::vector<uint8_t>>> _blobs;
    };

    // The "EV <json>" lines the test relay printed so far, those of one kind when ev is given.
    inline std::vector<nlohmann::json> relayEvents(const Child& relay, const std::string& ev = "")
    {
        std::vector<nlohmann::json> out;
        std::istringstream in(relay.output());
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("EV ", 0) != 0)
                continue;
            nlohmann::json j = nlohmann::json::parse(line.substr(3), nullptr, false);
            if (!j.is_discarded() && (ev.empty() || j.value("ev", "") == ev))
                out.push_back(j);
        }
        return out;
    }

    // Waits until the relay has printed count events of kind ev that pred accepts; those events.
    inline std::vector<nlohmann::json> waitForRelayEvents(
        const Child& relay, const std::string& ev, size_t count = 1,
        const std::function<bool(const nlohmann::json&)>& pred = nullptr, int ms = HANG_MS)
    {
        std::vector<nlohmann::json> got;
        eventually(
            [&] {
                got.clear();
                for (auto& j : relayEvents(relay, ev))
                {
                    if (!pred || pred(j))
                        got.push_back(j);
                }
                return got.size() >= count;
            },
            ms);
        return got;
    }
}
