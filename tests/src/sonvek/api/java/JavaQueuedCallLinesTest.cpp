// What the queued natives write to the log and hand to the engine: documents that may carry keys
// never reach a line whole, Java's signed shorts arrive as unsigned 16-bit ids, and only
// forceBeacon 1 makes a presence group announce at once.

#include "JavaBindingFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

using namespace JavaTest;

namespace
{
    class JavaQueuedCallLinesTest : public JavaBindingFixture
    {
    protected:
        // Makes a local reference and remembers it for TearDown. The natives are called straight
        // from C++, so no return to Java ever frees these references. Without the list they would
        // pile up on the thread, and -Xcheck:jni complains about too many.
        jstring text(const char* s)
        {
            jstring j = env()->NewStringUTF(s);
            _texts.push_back(j);
            return j;
        }

        void TearDown() override
        {
            for (jstring s : _texts)
                env()->DeleteLocalRef(s);
            // The deletions above go through env(), so they come before the base class takes its
            // own state down.
            JavaBindingFixture::TearDown();
        }

        std::vector<jstring> _texts;
    };
}

TEST_F(JavaQueuedCallLinesTest, DocumentsAreMaskedAndShortsArriveUnsigned)
{
    jobject h = host("PlatformHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", R"({"enabled":false})")));
    ASSERT_EQ(SONVEK_RESULT_OK, start());
    JNIEnv* e = env();
    // The rows run in order on one started engine: the first creates g1 and the later ones name
    // it. Each lambda holds e and h by reference and makes its strings only when called.
    const struct
    {
        const char* name;
        std::function<jint()> call;
        const char* line;       // the call's debug line holds this
        const char* secret;     // and never this
    } cases[] = {
        {"group document", [&] {
             // The whole document gives way to -cfg- in the line, so neither the password nor any
             // other member of it is written.
             return Java_com_quilmar_sonvek_engine_Engine_sonvekCreateGroup(
                 e, h, text(R"({"id":"g1","type":1,"cryptoPassword":"SECRET-GROUP-PW"})"));
         },
         "sonvekCreateGroup(-cfg-)", "SECRET-GROUP-PW"},
        {"bridge document", [&] {
             return Java_com_quilmar_sonvek_engine_Engine_sonvekCreateBridge(
                 e, h, text(R"({"id":"b1","groups":["g1"],"comsecKey":"SECRET-BRIDGE-KEY"})"));
         },
         "sonvekCreateBridge(-cfg-)", "SECRET-BRIDGE-KEY"},
        {"advanced transmit", [&] {
             // Here the document stays readable and only the value of the key is replaced:
             // internalKey keeps its name and shows ***.
             return Java_com_quilmar_sonvek_engine_Engine_sonvekBeginGroupTxAdvanced(
                 e, h, text("g1"), text(R"({"flags":1,"internalKey":"SECRET-TX-KEY"})"));
         },
         R"("internalKey":"***")", "SECRET-TX-KEY"},
        {"group rules", [&] {
             return Java_com_quilmar_sonvek_engine_Engine_sonvekSetGroupRules(
                 e, h, text("g1"), text(R"({"password":"SECRET-RULES-PW","x":1})"));
         },
         R"("password":"***")", "SECRET-RULES-PW"},
        {"rx tag -1", [&] {
             // A jshort of -1 has all 16 bits set, so read as unsigned it is 65536 - 1 = 65535.
             // Sign extension to int would print -1 instead.
             return Java_com_quilmar_sonvek_engine_Engine_sonvekSetGroupRxTag(e, h, text("g1"), static_cast<jshort>(-1));
         },
         "sonvekSetGroupRxTag(g1, 65535)", nullptr},
        {"rtp handler -2", [&] {
             return Java_com_quilmar_sonvek_engine_Engine_sonvekRegisterGroupRtpHandler(e, h, text("g1"),
                                                                                      static_cast<jshort>(-2));
         },
         "sonvekRegisterGroupRtpHandler(g1, 65534)", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Counts below must see this row's lines only; a line left from the row before could
        // satisfy or spoil them.
        LogCapture::get().clear();
        EXPECT_EQ(SONVEK_RESULT_OK, c.call());
        // count() counts lines, not occurrences, so this asks for exactly one line holding the
        // text.
        EXPECT_EQ(1u, LogCapture::get().count(c.line));
        // The tag and handler rows have no secret, and count() takes a std::string, which must not
        // be built from a null pointer.
        if (c.secret != nullptr)
        {
            EXPECT_EQ(0u, LogCapture::get().count(c.secret));
        }
        // A pending exception would make most JNI calls of the next row illegal, starting with
        // NewStringUTF.
        EXPECT_FALSE(e->ExceptionCheck());
    }
}

namespace
{
    // A socket on the presence group's multicast address, on lo.
    class PresenceListener
    {
    public:
        PresenceListener(const char* group, int port)
        {
            _fd = socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            // Must be set before bind: the engine uses the same address and port in this process,
            // and the two sockets have to share them.
            setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = inet_addr(group);
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(group);
            m.imr_interface.s_addr = inet_addr("127.0.0.1");
            // 0 s and 100000 us: recv gives up after 100 ms, which lets waitFor look at its
            // deadline when nothing arrives.
            timeval tv{0, 100000};
            _ok = _fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 &&
                  setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
        }
        ~PresenceListener()
        {
            if (_fd >= 0)
                close(_fd);
        }
        bool ok() const { return _ok; }

        // Every datagram until one holds marker (bounded); whether it came.
        bool waitFor(const std::string& marker, std::vector<std::string>& seen)
        {
            // The deadline is tested between receives, so a silent group costs EVENT_WAIT_MS plus
            // at most about one 100 ms timeout.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EVENT_WAIT_MS);
            char buf[65536];
            while (std::chrono::steady_clock::now() < end)
            {
                ssize_t n = recv(_fd, buf, sizeof(buf), 0);
                // A timeout gives -1 and an empty datagram gives 0; both just lead back to the
                // deadline check.
                if (n <= 0)
                    continue;
                seen.emplace_back(buf, static_cast<size_t>(n));
                // An empty marker accepts the first datagram. Otherwise datagrams without the
                // marker stay in seen, so the caller can inspect what came before the match.
                if (marker.empty() || seen.back().find(marker) != std::string::npos)
                    return true;
            }
            return false;
        }

    private:
        int _fd = -1;
        bool _ok = false;
    };
}

// forceBeacon 2 only updates the descriptor; 1 announces it at once. The two updates run in order on
// the engine's queue, so an announcement made by the first would reach the listener before the
// second's.
TEST_F(JavaQueuedCallLinesTest, OnlyForceBeaconOneAnnouncesAtOnce)
{
    // Opened before the engine starts, so the announcement of the join cannot go out before anyone
    // listens. The address and port are those of the group's rx and tx below.
    PresenceListener listener("239.42.63.50", 42680);
    ASSERT_TRUE(listener.ok());
    jobject h = host("NicHost");
    setStringField(env(), h, "nics",
                   R"({"list":[{"name":"lo","friendlyName":"","description":"","family":2,"address":"127.0.0.1",)"
                   R"("available":true,"isLoopback":true,"supportsMulticast":true,"hardwareAddress":""}]})");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", R"({"enabled":false})")));
    ASSERT_EQ(SONVEK_RESULT_OK, start());
    JNIEnv* e = env();
    ASSERT_EQ(SONVEK_RESULT_OK,
              Java_com_quilmar_sonvek_engine_Engine_sonvekCreateGroup(
                  e, h,
                  text(R"({"id":"p","type":2,"name":"p","rx":{"address":"239.42.63.50","port":42680},)"
                       R"("tx":{"address":"239.42.63.50","port":42680},"presence":{"intervalSecs":600}})")));
    ASSERT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekJoinGroup(e, h, text("p")));
    // The announcement of the join; the next falls due only in ten minutes.
    std::vector<std::string> seen;
    ASSERT_TRUE(listener.waitFor("", seen)) << "the group never announced itself";

    EXPECT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekUpdatePresenceDescriptor(
                                    e, h, text("p"), text(R"({"comment":"comment-of-two"})"), 2));
    EXPECT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekUpdatePresenceDescriptor(
                                    e, h, text("p"), text(R"({"comment":"comment-of-one"})"), 1));
    // Drops only what was already read. Datagrams sent since then wait in the socket's buffer, so
    // an announcement made by the first update would still be found by the next wait.
    seen.clear();
    ASSERT_TRUE(listener.waitFor("comment-of-one", seen)) << "forceBeacon 1 did not announce";
    for (const std::string& d : seen)
        EXPECT_EQ(std::string::npos, d.find("comment-of-two")) << "forceBeacon 2 announced";
}
