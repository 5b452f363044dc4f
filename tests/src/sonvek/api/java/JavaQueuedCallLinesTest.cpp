// What the queued natives write to the log and hand to the engine: documents that may carry keys
// never reach a line whole, and Java's signed shorts arrive as unsigned 16-bit ids.

#include "JavaBindingFixture.h"

#include <functional>
#include <string>

using namespace JavaTest;

namespace
{
    class JavaQueuedCallLinesTest : public JavaBindingFixture
    {
    protected:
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
    const struct
    {
        const char* name;
        std::function<jint()> call;
        const char* line;       // the call's debug line holds this
        const char* secret;     // and never this
    } cases[] = {
        {"group document", [&] {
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
        LogCapture::get().clear();
        EXPECT_EQ(SONVEK_RESULT_OK, c.call());
        EXPECT_EQ(1u, LogCapture::get().count(c.line));
        if (c.secret != nullptr)
        {
            EXPECT_EQ(0u, LogCapture::get().count(c.secret));
        }
        EXPECT_FALSE(e->ExceptionCheck());
    }
}
