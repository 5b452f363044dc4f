// The device natives and the application network device hooks: network devices registered from
// Java, their datagrams carried by the host's own methods (over a real UDP socket to an echo), the
// receive and send answers the engine relies on, and the interface list a Java host builds.

#include "JavaBindingFixture.h"

#include "Engine.h"
#include "IPacketReceiver.h"
#include "PlatformHostServices.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <tuple>

using namespace JavaTest;
using json = nlohmann::json;

namespace
{
    // The engine then asks the host for no audio devices while a test reads the host's calls.
    const char* NO_AUDIO = R"({"enabled":false})";

    class JavaDevicesTest : public JavaBindingFixture
    {
    protected:
        jint registerDevice(const char* json)
        {
            jstring s = json ? env()->NewStringUTF(json) : nullptr;
            jint id = Java_com_quilmar_sonvek_engine_Engine_sonvekNetworkDeviceRegister(env(), nullptr, s);
            if (s != nullptr)
                env()->DeleteLocalRef(s);
            return id;
        }
        jint unregisterDevice(jint id)
        {
            return Java_com_quilmar_sonvek_engine_Engine_sonvekNetworkDeviceUnregister(env(), nullptr, id);
        }
        std::string javaString(jstring s)
        {
            std::string out = stringOf(env(), s);
            env()->DeleteLocalRef(s);
            return out;
        }
        void setInt(jobject o, const char* field, int v)
        {
            jclass c = env()->GetObjectClass(o);
            env()->SetIntField(o, env()->GetFieldID(c, field, "I"), v);
            env()->DeleteLocalRef(c);
        }
        void setBool(jobject o, const char* field, bool v)
        {
            jclass c = env()->GetObjectClass(o);
            env()->SetBooleanField(o, env()->GetFieldID(c, field, "Z"), v);
            env()->DeleteLocalRef(c);
        }
    };

    // What the transport's reader handed on, in order.
    class RecordingReceiver : public IPacketReceiver
    {
    public:
        bool onPacketReceiverConnected(uintptr_t) override { return true; }
        bool onPacketReceiverConnectFailed(uintptr_t) override { return true; }
        bool onPacketReceiverDisconnected(uintptr_t) override { return true; }
        bool onPacketReceived(uintptr_t, ReferencedBuffer*) override { return true; }
        ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t n) override
        {
            std::lock_guard<std::mutex> g(_m);
            _received.emplace_back(reinterpret_cast<const char*>(bytes), n);
            return nullptr;
        }
        std::vector<std::string> received()
        {
            std::lock_guard<std::mutex> g(_m);
            return _received;
        }

    private:
        std::mutex _m;
        std::vector<std::string> _received;
    };

    // A UDP echo on 127.0.0.1 in a Python process of its own; a "quit" datagram ends it.
    class UdpEcho
    {
    public:
        UdpEcho()
        {
            _p = popen("python3 -u -c '"
                       "import socket\n"
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.bind((\"127.0.0.1\", 0))\n"
                       "print(s.getsockname()[1], flush=True)\n"
                       "s.settimeout(60)\n"
                       "while True:\n"
                       "    d, a = s.recvfrom(65535)\n"
                       "    if d == b\"quit\": break\n"
                       "    s.sendto(d, a)\n"
                       "'",
                       "r");
            char line[32] = {0};
            if (_p != nullptr && fgets(line, sizeof(line), _p) != nullptr)
                _port = atoi(line);
        }
        ~UdpEcho()
        {
            if (_port > 0)
                commandOutput("python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"quit\", "
                              "(\"127.0.0.1\", " + std::to_string(_port) + "))'");
            if (_p != nullptr)
                pclose(_p);
        }
        int port() const { return _port; }

    private:
        FILE* _p = nullptr;
        int _port = 0;
    };
}

// Registrations from Java: refused before initialize; ids that count up; a descriptor that does
// not parse (null included) answers -2; unregistering an unknown id answers 0.
TEST_F(JavaDevicesTest, RegistrationsAnswerAsTheHostExpects)
{
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, registerDevice(R"({"name":"RADIO"})"));
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, unregisterDevice(1));
    LogCapture::get().clear();
    EXPECT_EQ("", javaString(Java_com_quilmar_sonvek_engine_Engine_sonvekGetAudioDevices(env(), nullptr)));
    EXPECT_EQ(1u, LogCapture::get().count("W/====SonvekInterface====: not initialized"));
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, Java_com_quilmar_sonvek_engine_Engine_sonvekRefreshAudioDevices(env(), nullptr));

    jobject h = host("PlatformHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, Java_com_quilmar_sonvek_engine_Engine_sonvekRefreshAudioDevices(env(), nullptr));
    for (const char* bad : {static_cast<const char*>(nullptr), "", "[", "not json"})
        EXPECT_EQ(SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION, registerDevice(bad)) << (bad ? bad : "(null)");
    const jint first = registerDevice(R"({"name":"RADIO"})");
    const jint second = registerDevice(R"({"name":"OTHER"})");
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(SONVEK_NETWORK_DEVICE_RESULT_OK, unregisterDevice(second));
    EXPECT_EQ(SONVEK_NETWORK_DEVICE_RESULT_OK, unregisterDevice(999));
    EXPECT_EQ(1u, LogCapture::get().count("sonvekNetworkDeviceUnregister(999)"));
    EXPECT_GT(registerDevice(R"({"name":"THIRD"})"), second);
    // The audio registry as JSON, read on the engine queue.
    EXPECT_NO_THROW(json::parse(javaString(Java_com_quilmar_sonvek_engine_Engine_sonvekGetAudioDevices(env(), nullptr))));
}

// The receive and send hooks over the host's datagram objects, called as the transport calls them
// from a thread the VM does not know.
TEST_F(JavaDevicesTest, DatagramHooksAnswerWhatTheTransportReliesOn)
{
    jobject h = host("PlatformHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", NO_AUDIO)));
    const struct
    {
        const char* name;
        bool null;
        int status;
        int length;
        ssize_t result;
    } receives[] = {
        {"a datagram", false, 7, 20, 20},        {"nothing yet", false, 0, 20, 0},
        {"host's failure", false, -3, 20, -3},   {"no object", true, 0, 0, -1},
        {"empty", false, 5, 0, -1},              {"larger than the buffer", false, 5000, 5000, -1},
    };
    for (const auto& r : receives)
    {
        SCOPED_TRACE(r.name);
        setBool(h, "nextNull", r.null);
        setInt(h, "nextStatus", r.status);
        setInt(h, "nextLength", r.length);
        uint8_t buffer[4096];
        memset(buffer, 0xee, sizeof(buffer));
        ssize_t got = 0;
        std::thread([&] {
            got = PlatformAppNetworkDeviceRecvSonvekDatagram(3, buffer, sizeof(buffer), 10, "{}", nullptr);
        }).join();
        EXPECT_EQ(r.result, got);
        if (got > 0)
        {
            for (ssize_t i = 0; i < got; i++)
                EXPECT_EQ(static_cast<uint8_t>(i), buffer[i]);
            EXPECT_EQ(0xee, buffer[got]);
        }
    }
    uint8_t one = 0;
    EXPECT_EQ(-1, PlatformAppNetworkDeviceRecvSonvekDatagram(3, &one, 0, 10, "{}", nullptr));
    EXPECT_EQ(-1, PlatformAppNetworkDeviceSendSonvekDatagram(3, &one, 0, 0, "{}", nullptr));

    const uint8_t payload[300] = {1, 2, 3};
    ssize_t sent = 0;
    std::thread([&] { sent = PlatformAppNetworkDeviceSendSonvekDatagram(3, payload, sizeof(payload), 0, "{}", nullptr); })
        .join();
    EXPECT_EQ(300, sent);
    const std::vector<std::string> calls = recordedCalls(env(), h);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(R"(send(3, bytes:300, 0, "{}"))", calls.back());
    EXPECT_FALSE(env()->ExceptionCheck());
}

// A device registered from Java whose host side is a DatagramSocket to a UDP echo: the engine's
// transport opens it, sends through it and reads back what the echo returned; a datagram too large
// for the transport's buffer is dropped and the next one still arrives; stopping closes it.
TEST_F(JavaDevicesTest, ApplicationDeviceCarriesDatagramsBothWays)
{
    UdpEcho echo;
    ASSERT_GT(echo.port(), 0);
    jobject h = host("PlatformHost");
    {
        jclass c = env()->GetObjectClass(h);
        env()->CallVoidMethod(h, env()->GetMethodID(c, "useUdpPeer", "(I)V"), static_cast<jint>(echo.port()));
        ASSERT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(c);
    }
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", NO_AUDIO)));
    const jint id = registerDevice(R"({"name":"RADIO"})");
    ASSERT_GT(id, 0);

    Engine* e = g_pEngine.load();
    ASSERT_NE(nullptr, e);
    RecordingReceiver receiver;
    IDatagramSocketConnection* sc =
        e->createDirectDatagramSocketConnection("RADIO", "GRP:java", IDatagramSocketConnection::pktPacket, &receiver, 0);
    ASSERT_NE(nullptr, sc);
    ASSERT_TRUE(sc->start());

    const std::string small = "hello from the engine";
    const std::string large(5000, 'x');
    const std::string after = "after the large one";
    std::thread([&] {
        for (const std::string* d : {&small, &large, &after})
            EXPECT_EQ(static_cast<ssize_t>(d->size()),
                      PlatformAppNetworkDeviceSendSonvekDatagram(static_cast<int16_t>(id),
                                                                 reinterpret_cast<const uint8_t*>(d->data()), d->size(),
                                                                 0, "{}", nullptr));
    }).join();
    EXPECT_TRUE(eventually([&] { return receiver.received().size() >= 2; }));
    e->removeDirectDatagramSocketConnection(sc);
    EXPECT_EQ(SONVEK_NETWORK_DEVICE_RESULT_OK, unregisterDevice(id));

    EXPECT_EQ((std::vector<std::string>{small, after}), receiver.received());
    const std::vector<std::string> calls = recordedCalls(env(), h);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("start(" + std::to_string(id) + ", \"{}\")", calls.front());
    EXPECT_EQ("stop(" + std::to_string(id) + ", \"{}\")", calls.back());
    // The large one did cross the host's socket and came back; the transport dropped it.
    size_t receivedLarge = 0;
    for (const std::string& c : calls)
        receivedLarge += (c == "received(" + std::to_string(id) + ", bytes:5000)");
    EXPECT_EQ(1u, receivedLarge);
    jclass c = env()->GetObjectClass(h);
    env()->CallVoidMethod(h, env()->GetMethodID(c, "closeUdp", "()V"));
    env()->DeleteLocalRef(c);
}

// A Java host lists its interfaces from java.net.NetworkInterface; the native returns that list
// without hardware addresses and descriptions, and it agrees with `ip -j addr` of the namespace.
TEST_F(JavaDevicesTest, NetworkInterfacesFromTheJavaHostAgreeWithIp)
{
    NetNamespace a, b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "network namespaces cannot be made here";
    VethPair pair(&a, "10.79.0.1/24", &b, "10.79.0.2/24");
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(eventually([&] {
        return a.exec("ip -j link show dev " + pair.nameA()).find("\"operstate\":\"UP\"") != std::string::npos;
    }));
    jobject h = host("JavaNicHost");
    std::string ours;
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    // The host lists the interfaces of the namespace of the thread that asks.
    ASSERT_TRUE(a.run([&] {
        JniThread t(_vm);
        jstring s = Java_com_quilmar_sonvek_engine_Engine_sonvekGetNetworkInterfaceDevices(t.env(), nullptr);
        ours = stringOf(t.env(), s);
        t.env()->DeleteLocalRef(s);
    }));
    const json list = json::parse(ours);
    const json ip = json::parse(a.exec("ip -j addr"));

    typedef std::tuple<std::string, std::string> Entry;
    std::set<Entry> expected, seen;
    std::map<std::string, bool> loopback;
    for (const json& link : ip)
    {
        std::set<std::string> f(link["flags"].begin(), link["flags"].end());
        loopback[link["ifname"]] = f.count("LOOPBACK") > 0;
        for (const json& ai : link["addr_info"])
            if (ai["family"] == "inet")
                expected.insert(Entry(link["ifname"], ai["local"]));
    }
    for (const json& d : list["list"])
    {
        const std::string name = d["name"];
        seen.insert(Entry(name, d["address"]));
        EXPECT_EQ("", d["hardwareAddress"]) << name;
        EXPECT_EQ("", d["description"]) << name;
        EXPECT_EQ(2, d["family"]) << name;
        EXPECT_EQ(loopback[name], d["isLoopback"]) << name;
    }
    EXPECT_EQ(expected, seen) << ours << "\n" << ip.dump();
    EXPECT_EQ(1u, seen.count(Entry(pair.nameA(), "10.79.0.1")));
}

// A host that overrides nothing lists the machine's interfaces itself: a policy without a default
// interface initializes on the one interface that can multicast, and the IPv4 entries agree with
// `ip -j addr`. (Java reads IPv6 addresses from the process's /proc/net, which for this thread is
// another namespace's; they are only checked to come last, as numeric addresses.)
TEST_F(JavaDevicesTest, APlainHostListsTheMachinesInterfacesItself)
{
    NetNamespace a, b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "network namespaces cannot be made here";
    VethPair pair(&a, "10.79.1.1/24", &b, "10.79.1.2/24");
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(eventually([&] {
        return a.exec("ip -j link show dev " + pair.nameA()).find("\"operstate\":\"UP\"") != std::string::npos;
    }));
    jobject plain = host("com/quilmar/sonvek/engine/Engine");
    jint rc = -99;
    std::string ours;
    // The host lists the interfaces of the namespace of the thread that asks.
    ASSERT_TRUE(a.run([&] {
        JniThread t(_vm);
        rc = initializeOn(t.env(), plain, policyFor(_dir.path(), ""));
        jstring s = Java_com_quilmar_sonvek_engine_Engine_sonvekGetNetworkInterfaceDevices(t.env(), nullptr);
        ours = stringOf(t.env(), s);
        t.env()->DeleteLocalRef(s);
    }));
    ASSERT_EQ(SONVEK_RESULT_OK, rc);
    EXPECT_EQ(1u, LogCapture::get().count("nic: name='" + pair.nameA() + "'"));
    const json ip = json::parse(a.exec("ip -j addr"));
    EXPECT_EQ(SONVEK_RESULT_OK, shutdown());

    typedef std::tuple<std::string, std::string> Entry;
    std::set<Entry> expected, seen;
    for (const json& link : ip)
        for (const json& ai : link["addr_info"])
            if (ai["family"] == "inet")
                expected.insert(Entry(link["ifname"], ai["local"]));
    bool ipv6Seen = false;
    const json listed = json::parse(ours);
    for (const json& e : listed["list"])
    {
        const std::string address = e["address"];
        unsigned char bytes[16];
        if (e["family"] == AF_INET6)
        {
            ipv6Seen = true;
            EXPECT_EQ(1, inet_pton(AF_INET6, address.c_str(), bytes)) << address;
            continue;
        }
        EXPECT_EQ(AF_INET, e["family"]) << ours;
        EXPECT_FALSE(ipv6Seen) << "IPv4 after IPv6: " << ours;
        seen.insert(Entry(e["name"], address));
    }
    EXPECT_EQ(expected, seen) << ours << "\n" << ip.dump();
}

// The list a plain host builds stays whole when it cannot ask about an interface: Java finds IPv6
// interfaces in the process's /proc/net, so from a thread in another namespace it lists an interface
// of the process's own namespace whose flags it then cannot read. That one is left out, and with
// nothing viable the refusal still lists the thread's interfaces with their addresses.
TEST_F(JavaDevicesTest, APlainHostLeavesOutAnInterfaceItCannotAskAbout)
{
    NetNamespace a, b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "network namespaces cannot be made here";
    VethPair pair(&a, "10.79.4.1/24", &b, "10.79.4.2/24");
    VethPair elsewhere(nullptr, "fd00:79:4::1/64", &b, "");
    ASSERT_TRUE(pair.ok() && elsewhere.ok());
    ASSERT_TRUE(a.ip("link set " + pair.nameA() + " multicast off"));
    jobject plain = host("com/quilmar/sonvek/engine/Engine");
    jint rc = -99;
    ASSERT_TRUE(a.run([&] {
        JniThread t(_vm);
        rc = initializeOn(t.env(), plain, policyFor(_dir.path(), ""));
    }));
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, rc);
    EXPECT_EQ(1u, LogCapture::get().count("no viable nics found - following nics are present:"));
    EXPECT_EQ(1u, LogCapture::get().count("F/====SonvekInterface====: name='" + pair.nameA() +
                                          "' (), description=, family=2, addresses='10.79.4.1', "));
    EXPECT_EQ(0u, LogCapture::get().count("name='" + elsewhere.nameA() + "'"));
}
