// Finding the host's methods: the cache by name and signature, a cache that forgets another host
// class, missing methods, the thread attachment rule and text from Java strings.

#include "JavaBindingFixture.h"

#include "JavaMethodCache.h"
#include "JavaThread.h"

#include <thread>

using namespace JavaTest;

namespace
{
    class JavaMethodLookupTest : public JavaBindingFixture
    {
    protected:
        jmethodID lookup(const char* name, const char* signature, GetJavaMethodResult_t* how = nullptr)
        {
            JNIEnv* e = nullptr;
            jmethodID id = nullptr;
            GetJavaMethodResult_t r = getEngineJavaMethod(&e, &id, name, signature);
            if (how != nullptr)
                *how = r;
            return (r == failure) ? nullptr : id;
        }

        std::string echo(jobject o, jmethodID id, const char* text)
        {
            jstring s = env()->NewStringUTF(text);
            jstring r = static_cast<jstring>(env()->CallObjectMethod(o, id, s));
            EXPECT_FALSE(env()->ExceptionCheck());
            std::string out = stringOf(env(), r);
            env()->DeleteLocalRef(s);
            env()->DeleteLocalRef(r);
            return out;
        }
    };
}

// One name with two signatures gives two methods; a new engine object of another class gets that
// class's methods, not the ones cached for the first.
TEST_F(JavaMethodLookupTest, CacheIsKeyedBySignatureAndForgetsAnotherHostClass)
{
    jobject a = host("LookupA");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(a, policyFor(_dir.path(), "lo")));
    jmethodID text = lookup("echo", "(Ljava/lang/String;)Ljava/lang/String;");
    jmethodID number = lookup("echo", "(I)I");
    ASSERT_NE(nullptr, text);
    ASSERT_NE(nullptr, number);
    EXPECT_NE(text, number);
    EXPECT_EQ("A:x", echo(a, text, "x"));
    EXPECT_EQ(42, env()->CallIntMethod(a, number, 41));
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(text, lookup("echo", "(Ljava/lang/String;)Ljava/lang/String;")) << "answered from the cache";
    ASSERT_EQ(SONVEK_RESULT_OK, shutdown());

    // A shutdown and an initialize with the same class keep the cache.
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(a, policyFor(_dir.path(), "lo")));
    EXPECT_EQ(text, lookup("echo", "(Ljava/lang/String;)Ljava/lang/String;"));
    ASSERT_EQ(SONVEK_RESULT_OK, shutdown());

    jobject b = host("LookupB");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(b, policyFor(_dir.path(), "lo")));
    jmethodID other = lookup("echo", "(Ljava/lang/String;)Ljava/lang/String;");
    jclass bClass = env()->GetObjectClass(b);
    EXPECT_EQ(env()->GetMethodID(bClass, "echo", "(Ljava/lang/String;)Ljava/lang/String;"), other);
    env()->DeleteLocalRef(bClass);
    EXPECT_EQ("B:y", echo(b, other, "y"));
    EXPECT_EQ(nullptr, lookup("echo", "(I)I")) << "B has no such method";
}

// A missing method is an error line each time it is asked for, never cached, and leaves no
// exception behind on the asking thread.
TEST_F(JavaMethodLookupTest, MissingMethodFailsEveryTimeWithoutAPendingException)
{
    jobject a = host("LookupA");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(a, policyFor(_dir.path(), "lo")));
    // Initialize asks the host for its audio devices, by name too: only these lookups count.
    LogCapture::get().clear();
    for (int i = 0; i < 2; i++)
    {
        EXPECT_EQ(nullptr, lookup("noSuchMethod", "()V"));
        EXPECT_FALSE(env()->ExceptionCheck());
    }
    EXPECT_EQ(2u, LogCapture::get().count("g_vm->GetMethodID failed"));

    // Without an engine object nothing new is found; what is cached still answers.
    ASSERT_EQ(SONVEK_RESULT_OK, shutdown());
    EXPECT_EQ(nullptr, lookup("echo", "(I)I"));
}

// A thread the VM does not know is attached for the lookup and must be detached by the caller
// (okWithDetach, cached or not); a thread the VM knows is left attached (okNoDetach).
TEST_F(JavaMethodLookupTest, AttachmentIsReportedForEveryLookup)
{
    jobject a = host("LookupA");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(a, policyFor(_dir.path(), "lo")));
    GetJavaMethodResult_t how = failure;
    ASSERT_NE(nullptr, lookup("echo", "(I)I", &how));
    EXPECT_EQ(okNoDetach, how);

    std::vector<GetJavaMethodResult_t> seen;
    bool attachedAfter = true;
    std::thread native([&] {
        for (int i = 0; i < 2; i++)
        {
            JNIEnv* e = nullptr;
            jmethodID id = nullptr;
            seen.push_back(getEngineJavaMethod(&e, &id, "echo", i == 0 ? "(I)I" : "(Ljava/lang/String;)Ljava/lang/String;"));
            if (seen.back() == okWithDetach)
                _vm->DetachCurrentThread();
        }
        void* any = nullptr;
        attachedAfter = _vm->GetEnv(&any, JNI_VERSION_1_6) == JNI_OK;
    });
    native.join();
    EXPECT_EQ((std::vector<GetJavaMethodResult_t>{okWithDetach, okWithDetach}), seen);
    EXPECT_FALSE(attachedAfter);
}

// Java text arrives as standard UTF-8: characters outside the basic plane as 4 bytes (not the VM's
// 6-byte form), U+0000 as a zero byte, a lone surrogate as U+FFFD; a null reference as empty text.
TEST_F(JavaMethodLookupTest, JavaStringsArriveAsStandardUtf8)
{
    struct Case
    {
        std::u16string java;
        std::string expected;
    };
    const Case cases[] = {
        {u"plain", "plain"},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {u"mic \U0001F3A4", "mic \xf0\x9f\x8e\xa4"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},
    };
    for (const Case& c : cases)
    {
        jstring s = env()->NewString(reinterpret_cast<const jchar*>(c.java.data()), static_cast<jsize>(c.java.size()));
        EXPECT_EQ(c.expected, stringFromJava(env(), s));
        env()->DeleteLocalRef(s);
    }
    EXPECT_EQ("", stringFromJava(env(), nullptr));
}
