// The roots a Java host trusts decide whether a group's relay link accepts a server: an openssl
// s_server on 127.0.0.1 with a certificate from a CA the test made. The process caches the roots it
// built for a minute, so each case runs in a process of its own (api_java_trusted_roots_*), chosen
// by SV_TEST_TRUSTED_ROOTS; the ordinary run skips them.

#include "JavaBindingFixture.h"

#include "../../../kxleaf/LeafTestSupport.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

using namespace JavaTest;

namespace
{
    class JavaTrustedRootsLinkTest : public JavaBindingFixture
    {
    protected:
        // "ca" or "none": the roots the host answers with in this process.
        static std::string chosenRoots()
        {
            const char* v = getenv("SV_TEST_TRUSTED_ROOTS");
            return (v != nullptr) ? v : "";
        }

        // A throwaway PKI and an openssl s_server on 127.0.0.1 with its relay certificate. SIGPIPE
        // stays the VM's: it checks that its handler is left in place.
        void serveFromTheTestCa()
        {
            _pki = std::make_unique<LeafTest::Pki>();
            ASSERT_TRUE(_pki->ok) << LeafTest::readFile(_pki->path("openssl.log"));
            _port = freeLoopbackPort();
            _server = std::make_unique<LeafTest::Child>("openssl s_server -accept 127.0.0.1:" +
                                                            std::to_string(_port) + " -cert " +
                                                            _pki->path("relay-ip.pem") + " -key " +
                                                            _pki->path("relay-ip.key"),
                                                        _pki->path("s_server.out"));
            ASSERT_TRUE(_server->waitForOutput("ACCEPT")) << _server->output();
        }

        // Starts an engine on host h whose group "relayed" links to the server on port, with no
        // authority of its own: the link trusts what the host's roots say.
        void joinThroughRelay(jobject h, int port, const LeafTest::Pki& pki)
        {
            ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", R"({"enabled":false})")));
            ASSERT_EQ(SONVEK_RESULT_OK, start());
            const nlohmann::json kx = {{"host", {{"address", "127.0.0.1"}, {"port", port}}},
                                       {"certificate", pki.pem("client.pem")},
                                       {"certificateKey", pki.pem("client.key")},
                                       {"verifyPeer", true},
                                       {"connectionTimeoutSecs", 5}};
            const nlohmann::json group = {{"id", "relayed"},
                                          {"type", 1},
                                          {"name", "relayed"},
                                          {"rx", {{"address", "239.7.8.10"}, {"port", 31903}}},
                                          {"tx", {{"address", "239.7.8.10"}, {"port", 31903}}},
                                          {"txAudio", {{"encoder", 1}, {"enabled", true}}},
                                          {"audio", {{"enabled", false}}},
                                          {"kestrixs", {kx}}};
            jstring g = env()->NewStringUTF(group.dump().c_str());
            jstring id = env()->NewStringUTF("relayed");
            EXPECT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekCreateGroup(env(), h, g));
            EXPECT_EQ(SONVEK_RESULT_OK, Java_com_quilmar_sonvek_engine_Engine_sonvekJoinGroup(env(), h, id));
            env()->DeleteLocalRef(g);
            env()->DeleteLocalRef(id);
        }

        // The host's roots: one string per element.
        void setRoots(jobject h, const std::vector<std::string>& pems)
        {
            jclass str = env()->FindClass("java/lang/String");
            jobjectArray a = env()->NewObjectArray(static_cast<jsize>(pems.size()), str, nullptr);
            for (size_t i = 0; i < pems.size(); i++)
            {
                jstring s = env()->NewStringUTF(pems[i].c_str());
                env()->SetObjectArrayElement(a, static_cast<jsize>(i), s);
                env()->DeleteLocalRef(s);
            }
            jclass cls = env()->GetObjectClass(h);
            env()->SetObjectField(h, env()->GetFieldID(cls, "roots", "[Ljava/lang/String;"), a);
            ASSERT_FALSE(env()->ExceptionCheck());
            env()->DeleteLocalRef(cls);
            env()->DeleteLocalRef(a);
            env()->DeleteLocalRef(str);
        }

        // The case's server: made by serveFromTheTestCa, stopped when the case ends.
        std::unique_ptr<LeafTest::Pki> _pki;
        std::unique_ptr<LeafTest::Child> _server;
        int _port = 0;
    };
}

// The host trusts the server's CA: the handshake completes at the server, and the engine asked the
// host for its roots.
TEST_F(JavaTrustedRootsLinkTest, AServerFromTheHostsCaCompletesTheHandshake)
{
    if (chosenRoots() != "ca")
        GTEST_SKIP() << "runs only as api_java_trusted_roots_accepted";
    ASSERT_NO_FATAL_FAILURE(serveFromTheTestCa());

    jobject h = host("PlatformHost");
    setRoots(h, {_pki->pem("ca.pem")});
    joinThroughRelay(h, _port, *_pki);
    EXPECT_TRUE(_server->waitForOutput("CIPHER is")) << _server->output();
    EXPECT_EQ(0u, LogCapture::get().count("SSL_connect() failed"));
    const std::vector<std::string> c = recordedCalls(env(), h);
    EXPECT_NE(c.end(), std::find(c.begin(), c.end(), "roots()"));
}

// The host trusts nothing: the link refuses the same server for its unknown issuer.
TEST_F(JavaTrustedRootsLinkTest, AnEmptyRootListRefusesTheServer)
{
    if (chosenRoots() != "none")
        GTEST_SKIP() << "runs only as api_java_trusted_roots_refused";
    ASSERT_NO_FATAL_FAILURE(serveFromTheTestCa());

    jobject h = host("PlatformHost");
    setRoots(h, {});
    joinThroughRelay(h, _port, *_pki);
    ASSERT_TRUE(eventually([] { return LogCapture::get().count("SSL_connect() failed") >= 1; }));
    EXPECT_GE(LogCapture::get().count("unable to get local issuer certificate"), 1u);
    EXPECT_EQ(std::string::npos, _server->output().find("CIPHER is")) << _server->output();
}
