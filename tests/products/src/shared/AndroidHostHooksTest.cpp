// The services' host hooks inside a real Java VM with host classes of our own (java/*.java), and,
// for the case without a host object, against a VM table that counts every use.
#include "AndroidHostHooks.h"
#include "PlatformServices.h"
#include "PlatformHostHooks.h"
#include "PlatformNetworkInterfaceDeviceList.h"
#include "ProductEntry.h"
#include "TestJavaVm.h"
#include "UtilsNet.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The VM's own allocations live until the process ends.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its fixed C name and reads one suppression per line. Each
    // entry drops leaks whose allocation stack passes through the named library.
    return "leak:libjvm.so\nleak:libjava.so\n";
}

SV_LEAVE_VM_RACES_TO_THE_VM()

namespace
{
    // ---- the service entry the runner thread calls -------------------------------------------------

    std::mutex g_entryLock;                     // guards the three below
    std::vector<std::string> g_entryArgs;
    int g_runStateInsideEntry = -1;
    int g_entryRc = 0;
}

// The runner thread calls this entry, so the test chooses its return code and sees what it was
// given. It runs on that thread, not on the test's, which is why the shared values are taken under
// the lock.
int startProduct(int argc, char** argv)
{
    std::lock_guard<std::mutex> g(g_entryLock);
    // The strings are copied, so the later comparison does not depend on the argument array
    // staying as it was.
    g_entryArgs.assign(argv, argv + argc);
    // The state is sampled during the call because it is 1 only while the entry runs; the test
    // sees 0 before and after.
    g_runStateInsideEntry = androidGetRunState();
    return g_entryRc;
}

namespace
{
    // ---- the VM --------------------------------------------------------------------------------------

    // One VM per process, made on a thread of its own that then leaves it, so the test threads start
    // out detached like the services' own threads.
    JavaVM* theVm()
    {
        // The static initialiser runs once even with several threads calling. A failed creation is
        // kept as null and not tried again, so tests assert that the result is not null before
        // they use it.
        static JavaVM* vm = [] {
            JavaVM* made = makeTestJavaVm(SV_TEST_JAVA_CLASSES);
            if (made != nullptr)
                JNI_OnLoad(made, nullptr);    // as when the VM loads the service library
            return made;
        }();
        return vm;
    }

    // The test's own JNI access from the calling thread.
    class TestEnv
    {
    public:
        // Attaches the calling thread only when the VM does not know it yet, and remembers having
        // done so. A JNIEnv is valid only on its own thread, so an instance must be used and
        // destroyed on the thread that created it.
        explicit TestEnv(JavaVM* vm) : _vm(vm)
        {
            void* e = nullptr;
            if (vm->GetEnv(&e, JNI_VERSION_1_6) == JNI_EDETACHED)
            {
                vm->AttachCurrentThread(&e, nullptr);
                _attached = true;
            }
            _env = static_cast<JNIEnv*>(e);
        }
        ~TestEnv()
        {
            // A thread that was attached before this object existed stays attached; detaching it
            // here would invalidate the JNIEnv of an outer user.
            if (_attached)
                _vm->DetachCurrentThread();
        }
        JNIEnv* operator->() const { return _env; }
        JNIEnv* get() const { return _env; }

    private:
        JavaVM* _vm;
        JNIEnv* _env = nullptr;
        bool _attached = false;
    };

    // GetEnv only asks about the thread and never attaches it, so the check does not disturb what
    // it measures.
    bool isAttached(JavaVM* vm)
    {
        void* e = nullptr;
        return vm->GetEnv(&e, JNI_VERSION_1_6) == JNI_OK;
    }

    // Creates an object through its no-argument constructor and returns a global reference, which
    // the caller must delete.
    jobject newObject(JNIEnv* env, const char* className)
    {
        jclass cls = env->FindClass(className);
        EXPECT_NE(nullptr, cls) << className;
        jobject o = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
        env->DeleteLocalRef(cls);
        // A local reference would be valid only on this thread and would end with its attachment,
        // while the hooks also use the object from other threads.
        jobject g = env->NewGlobalRef(o);
        env->DeleteLocalRef(o);
        return g;
    }

    // Sets a String field by name. The local references are deleted by hand because a natively
    // attached thread has no returning Java method to release them; they would pile up until it
    // detaches.
    void setString(JNIEnv* env, jobject o, const char* field, const std::string& value)
    {
        jclass cls = env->GetObjectClass(o);
        jstring s = env->NewStringUTF(value.c_str());
        env->SetObjectField(o, env->GetFieldID(cls, field, "Ljava/lang/String;"), s);
        env->DeleteLocalRef(s);
        env->DeleteLocalRef(cls);
    }

    // Sets the roots array; a null entry of texts becomes a null element.
    void setRoots(JNIEnv* env, jobject o, const std::vector<const char*>& texts)
    {
        jclass stringClass = env->FindClass("java/lang/String");
        // The array starts with null in each slot, so skipping an entry below is enough to leave a
        // null element there.
        jobjectArray a = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass, nullptr);
        for (size_t i = 0; i < texts.size(); i++)
        {
            if (texts[i] == nullptr)
                continue;
            jstring s = env->NewStringUTF(texts[i]);
            env->SetObjectArrayElement(a, static_cast<jsize>(i), s);
            env->DeleteLocalRef(s);
        }
        jclass cls = env->GetObjectClass(o);
        env->SetObjectField(o, env->GetFieldID(cls, "roots", "[Ljava/lang/String;"), a);
        env->DeleteLocalRef(cls);
        env->DeleteLocalRef(a);
        env->DeleteLocalRef(stringClass);
    }

    // Calls a method that takes nothing and returns a String. The characters are copied into a
    // std::string first, since the pointer is invalid once it is released.
    std::string callString(JNIEnv* env, jobject o, const char* method)
    {
        jclass cls = env->GetObjectClass(o);
        jstring s = static_cast<jstring>(env->CallObjectMethod(o, env->GetMethodID(cls, method, "()Ljava/lang/String;")));
        env->DeleteLocalRef(cls);
        const char* c = env->GetStringUTFChars(s, nullptr);
        std::string out = c;
        env->ReleaseStringUTFChars(s, c);
        env->DeleteLocalRef(s);
        return out;
    }

    std::string stringField(JNIEnv* env, jobject o, const char* field)
    {
        jclass cls = env->GetObjectClass(o);
        jstring s = static_cast<jstring>(env->GetObjectField(o, env->GetFieldID(cls, field, "Ljava/lang/String;")));
        env->DeleteLocalRef(cls);
        const char* c = env->GetStringUTFChars(s, nullptr);
        std::string out = c;
        env->ReleaseStringUTFChars(s, c);
        env->DeleteLocalRef(s);
        return out;
    }

    // Registers a host object for one test and unregisters it afterwards.
    class RegisteredHost
    {
    public:
        // Needs a VM that was really created, so tests assert theVm() before constructing one.
        // Construction attaches the test thread if necessary, and it stays attached for the life
        // of this object.
        explicit RegisteredHost(const char* className) : _env(theVm())
        {
            _obj = newObject(_env.get(), className);
            androidSetCallbackObject(_env.get(), _obj);
        }
        ~RegisteredHost()
        {
            // Unregistering comes before the reference is deleted, so the hooks are not left
            // registered with an object whose reference is gone. It also leaves the callback
            // object null, which the test without a host object asserts at its start.
            androidSetCallbackObject(_env.get(), nullptr);
            _env->DeleteGlobalRef(_obj);
        }
        JNIEnv* env() const { return _env.get(); }
        jobject obj() const { return _obj; }

    private:
        // Declared first, so it is destroyed last: the thread must still be attached when the
        // destructor body deletes the global reference.
        TestEnv _env;
        jobject _obj = nullptr;
    };

    // Makes a self-signed P-256 certificate with the openssl command line tool, leaves the key and
    // certificate in dir, and returns the PEM text exactly as written so that it can be compared
    // byte for byte.
    std::string pemOfNewCertificate(const std::string& dir, const char* name)
    {
        std::string cert = dir + "/" + name + ".pem";
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                          std::string(name) + " -keyout " + dir + "/" + name + ".key -out " + cert + " 2>/dev/null";
        EXPECT_EQ(0, std::system(cmd.c_str()));
        std::ifstream f(cert);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    int storeSize(X509_STORE* store)
    {
        // The count covers all objects in the store, which would include CRLs as well as
        // certificates.
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    }

    // ---- a VM table that counts every use ------------------------------------------------------------

    std::atomic<int> g_vmUses{0};

    jint JNICALL countingGetEnv(JavaVM*, void**, jint)
    {
        g_vmUses++;
        // Answering "detached" steers a caller on to AttachCurrentThread, which is counted too and
        // fails, so no path through this table yields a JNIEnv.
        return JNI_EDETACHED;
    }
    jint JNICALL countingAttach(JavaVM*, void**, void*)
    {
        g_vmUses++;
        return JNI_ERR;
    }
    jint JNICALL countingOther(JavaVM*)
    {
        g_vmUses++;
        return JNI_ERR;
    }
}

TEST(AndroidHostHooks, OnLoadKeepsTheVmAndAnswersVersion16)
{
    // The global is put back at the end because theVm() runs JNI_OnLoad only once per process; a
    // leftover fake pointer would not be corrected by later tests.
    JavaVM* previous = gJvm;
    // The address is never dereferenced, since JNI_OnLoad is expected only to store it. The
    // 0x10006 it returns is JNI_VERSION_1_6.
    JavaVM* vm = reinterpret_cast<JavaVM*>(0x1234);
    EXPECT_EQ(0x10006, JNI_OnLoad(vm, nullptr));
    EXPECT_EQ(vm, gJvm);
    gJvm = previous;
}

// No host object: the hooks answer empty without a single use of the VM, and the platform layer
// keeps this system's own interface list and root bundles.
TEST(AndroidHostHooks, WithoutAHostObjectNothingCallsTheVm)
{
    // Zeroed first and then filled with the invocation functions, each of which adds to g_vmUses;
    // the final check for zero therefore covers attaching, detaching and looking up the
    // environment.
    JNIInvokeInterface_ table = {};
    table.GetEnv = countingGetEnv;
    table.AttachCurrentThread = countingAttach;
    table.AttachCurrentThreadAsDaemon = countingAttach;
    table.DetachCurrentThread = countingOther;
    table.DestroyJavaVM = countingOther;
    JavaVM counting;
    counting.functions = &table;

    // This relies on earlier tests having unregistered their objects.
    ASSERT_EQ(nullptr, gCallbackObject.load());
    JavaVM* previous = gJvm;
    gJvm = &counting;
    testing::internal::CaptureStderr();

    androidCallbackInt("onProductStarting", 0);
    androidCallbackString("onNote", "x");
    EXPECT_EQ("", androidCallbackReturnString("getAndroidNetworkInterfaceDeviceList"));
    EXPECT_TRUE(androidCallbackReturnStringArray("onPlatformGetTrustedRootCertificates").empty());
    EXPECT_TRUE(getAndroidTrustedRootCertificates().empty());

    const PlatformHostHooks_t hooks = PlatformGetHostHooks();
    // Null hook pointers are what tell the platform layer to use its own sources; the loopback
    // entry "lo" below shows that it did.
    EXPECT_EQ(nullptr, hooks.getNetworkInterfaceDeviceList);
    EXPECT_EQ(nullptr, hooks.getTrustedRootCertificates);
    const std::string nics = PlatformGetNetworkInterfaceDeviceList();
    EXPECT_NE(std::string::npos, nics.find("\"name\":\"lo\"")) << nics;

    X509_STORE* store = X509_STORE_new();
    // The bundle does not exist, so the expected count of 0 shows that no root came from anywhere
    // else either.
    std::vector<std::string> locations = {std::string(SV_TEST_BINARY_DIR) + "/no-such-bundle.pem"};
    EXPECT_EQ(0, PlatformAddTrustedRootCertificates(store, &locations));
    X509_STORE_free(store);

    gJvm = previous;
    EXPECT_EQ(0, g_vmUses.load());
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "nothing to report without an object";
}

TEST(AndroidHostHooks, InterfaceListAndRootsComeFromTheHostObject)
{
    ASSERT_NE(nullptr, theVm());
    char tmpl[] = "/tmp/sv_hooks_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string rootA = pemOfNewCertificate(tmpl, "rootA");
    const std::string rootB = pemOfNewCertificate(tmpl, "rootB");

    RegisteredHost host("HostCallbacks");
    setString(host.env(), host.obj(),
              "nics", R"({"list":[{"name":"jvm0","friendlyName":"","description":"host nic","family":2,)"
                      R"("address":"192.0.2.10","available":true,"isLoopback":false,"supportsMulticast":true,)"
                      R"("hardwareAddress":"02:00:00:00:00:01"}]})");
    // Four entries give three texts, because the null is dropped, and two stored roots, because
    // "not a certificate" is passed on as text but cannot be parsed.
    setRoots(host.env(), host.obj(), {rootA.c_str(), nullptr, "not a certificate", rootB.c_str()});

    std::vector<Utils::NetworkInterfaceInfo> nics = Utils::getNics();
    ASSERT_EQ(1u, nics.size());
    EXPECT_STREQ("jvm0", nics[0]._name);
    EXPECT_STREQ("192.0.2.10", nics[0]._address);

    const std::vector<std::string> texts = getAndroidTrustedRootCertificates();
    ASSERT_EQ(3u, texts.size()) << "the null element is skipped";
    EXPECT_EQ(rootA, texts[0]);
    EXPECT_EQ("not a certificate", texts[1]);
    EXPECT_EQ(rootB, texts[2]);

    X509_STORE* store = X509_STORE_new();
    // A real bundle path is offered on purpose: a store holding exactly the two host roots shows
    // that the bundle was not read as well.
    std::vector<std::string> locations = {"/etc/ssl/certs/ca-certificates.crt"};
    EXPECT_EQ(2, PlatformAddTrustedRootCertificates(store, &locations)) << "the host's roots replace the bundles";
    EXPECT_EQ(2, storeSize(store));
    X509_STORE_free(store);

    // getNics() asks for the list once. The roots are fetched twice, first by the direct call and
    // then by PlatformAddTrustedRootCertificates, so their answer is not cached between the two.
    EXPECT_EQ("nics,roots,roots", callString(host.env(), host.obj(), "eventsText"));
    std::string cleanup = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}

TEST(AndroidHostHooks, ANativeThreadIsAttachedForTheCallOnly)
{
    JavaVM* vm = theVm();
    ASSERT_NE(nullptr, vm);
    RegisteredHost host("HostCallbacks");
    setString(host.env(), host.obj(), "nics", R"({"list":[]})");

    // Both flags start at the opposite of what is expected, so they pass only if the thread really
    // set them.
    bool attachedBefore = true, attachedAfter = true;
    std::string answer;
    std::thread native([&] {
        // A fresh std::thread is unknown to the VM. The hooks must attach it for each call and
        // detach it again, or it would end while still attached.
        attachedBefore = isAttached(vm);
        answer = androidCallbackReturnString("getAndroidNetworkInterfaceDeviceList");
        androidCallbackString("onNote", "from a native thread");
        attachedAfter = isAttached(vm);
    });
    native.join();
    EXPECT_FALSE(attachedBefore);
    EXPECT_EQ(R"({"list":[]})", answer);
    EXPECT_FALSE(attachedAfter);
    EXPECT_EQ("nics,note:from a native thread", callString(host.env(), host.obj(), "eventsText"));
    EXPECT_NE("main", stringField(host.env(), host.obj(), "lastThreadName"));

    // A thread the VM already knows stays attached after the call.
    EXPECT_TRUE(isAttached(vm));
    androidCallbackInt("onProductStarting", 4);
    EXPECT_TRUE(isAttached(vm));
}

TEST(AndroidHostHooks, MissingMethodsAreLoggedAndAnswerEmpty)
{
    ASSERT_NE(nullptr, theVm());
    RegisteredHost host("EmptyHost");
    testing::internal::CaptureStderr();
    std::vector<Utils::NetworkInterfaceInfo> nics;
    // Starts at -1 so that the expected 0 can only come from the call itself.
    int added = -1;
    std::thread native([&] {
        androidCallbackInt("onProductStarting", 0);
        androidCallbackString("onNote", "x");
        nics = Utils::getNics();
        X509_STORE* store = X509_STORE_new();
        // With an object registered the platform layer takes its answer even when the method is
        // missing: nothing is added although a bundle path is given, and the interface list is
        // empty too.
        std::vector<std::string> locations = {"/etc/ssl/certs/ca-certificates.crt"};
        added = PlatformAddTrustedRootCertificates(store, &locations);
        X509_STORE_free(store);
    });
    native.join();
    // Read after the join, so every line the native thread wrote is in the captured text.
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(nics.empty());
    EXPECT_EQ(0, added);
    for (const char* line : {"E PAHOOKS: androidCallbackInt(onProductStarting): method not found\n",
                             "E PAHOOKS: androidCallbackString(onNote): method not found\n",
                             "E PAHOOKS: androidCallbackReturnString(getAndroidNetworkInterfaceDeviceList): method not found\n",
                             "E PAHOOKS: androidCallbackReturnStringArray(onPlatformGetTrustedRootCertificates): method not found\n"})
    {
        EXPECT_NE(std::string::npos, err.find(line)) << line << " in\n" << err;
    }
    EXPECT_FALSE(host.env()->ExceptionCheck());
}

TEST(AndroidHostHooks, NullAnswersAndExceptionsGiveEmptyResults)
{
    ASSERT_NE(nullptr, theVm());
    RegisteredHost host("FaultyHost");
    testing::internal::CaptureStderr();
    // The results start as "unset", so an empty value proves that the call replaced them.
    std::string nics = "unset";
    std::vector<std::string> roots = {"unset"};
    std::string afterwards;
    std::thread native([&] {
        nics = androidCallbackReturnString("getAndroidNetworkInterfaceDeviceList");
        roots = getAndroidTrustedRootCertificates();
        androidCallbackInt("onProductStarting", 0);
        // This runs last on the same thread: an exception left pending by the calls before it
        // would keep this one from working.
        afterwards = androidCallbackReturnString("plainString");
    });
    native.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", nics);
    EXPECT_TRUE(roots.empty());
    EXPECT_EQ("still works", afterwards) << "no exception is left pending";
    EXPECT_NE(std::string::npos, err.find("androidCallbackReturnStringArray(onPlatformGetTrustedRootCertificates)"));
    EXPECT_NE(std::string::npos, err.find("androidCallbackInt(onProductStarting)"));
}

TEST(AndroidHostHooks, ALaterObjectReplacesTheFirst)
{
    ASSERT_NE(nullptr, theVm());
    TestEnv env(theVm());
    jobject first = newObject(env.get(), "HostCallbacks");
    jobject second = newObject(env.get(), "HostCallbacks");
    androidSetCallbackObject(env.get(), first);
    androidCallbackInt("onProductStarted", 1);
    androidSetCallbackObject(env.get(), second);
    androidCallbackInt("onProductStarted", 2);
    androidSetCallbackObject(env.get(), nullptr);
    // With nothing registered this call reaches neither object, so each one must hold just its own
    // event.
    androidCallbackInt("onProductStarted", 3);

    EXPECT_EQ("started:1", callString(env.get(), first, "eventsText"));
    EXPECT_EQ("started:2", callString(env.get(), second, "eventsText"));
    EXPECT_EQ(nullptr, PlatformGetHostHooks().getNetworkInterfaceDeviceList);
    env->DeleteGlobalRef(first);
    env->DeleteGlobalRef(second);
}

TEST(AndroidHostHooks, RunnerThreadReportsTheRunAroundTheEntry)
{
    ASSERT_NE(nullptr, theVm());
    RegisteredHost host("HostCallbacks");

    struct Run
    {
        std::vector<std::string> args;
        int rc;
        std::string events;
    };
    // The third field shows that only the stopped event carries the entry's return code; starting
    // and started report 0 even for the run that returns 1.
    const Run runs[] = {
        {{"kestrixd", "-cfg:/etc/kestrixd/kestrixd_conf.json", "-ll:4"}, 0, "starting:0,started:0,stopped:0"},
        {{"kestrixd", "-bad-option"}, 1, "starting:0,started:0,stopped:1"},
    };
    std::string expectedEvents;
    for (const auto& r : runs)
    {
        // Fills the globals the runner thread reads. The C array points into the strings of
        // _androidArgs, so it is rebuilt for each run, and those strings must not change until the
        // thread is joined.
        _androidArgs = r.args;
        _androidCArgs.clear();
        for (auto& a : _androidArgs)
            _androidCArgs.push_back(&a[0]);
        // The array ends with a null as argv does, but the count leaves it out: the first run has
        // 3 arguments and 4 pointers.
        _androidCArgs.push_back(nullptr);
        _androidArgCount = static_cast<jsize>(_androidArgs.size());
        {
            // The lock is held only for this block. Keeping it until the join would deadlock,
            // because startProduct takes the same lock on the runner thread.
            std::lock_guard<std::mutex> g(g_entryLock);
            g_entryRc = r.rc;
            // Reset for each run, so a 1 left from the previous run cannot satisfy the check
            // below.
            g_runStateInsideEntry = -1;
        }

        EXPECT_EQ(0, androidGetRunState());
        _androidRunnerThreadObject = std::thread(androidRunnerThread);
        // The join has to come before the next round, since assigning to a std::thread that is
        // still joinable terminates the process.
        _androidRunnerThreadObject.join();
        EXPECT_EQ(0, androidGetRunState());

        std::lock_guard<std::mutex> g(g_entryLock);
        EXPECT_EQ(r.args, g_entryArgs);
        EXPECT_EQ(1, g_runStateInsideEntry);
        // Both runs report to the same host object, so its event text grows. The expected text is
        // joined with commas and compared once after the loop, which also checks the order across
        // runs.
        expectedEvents += (expectedEvents.empty() ? "" : ",") + r.events;
    }
    EXPECT_EQ(expectedEvents, callString(host.env(), host.obj(), "eventsText"));
}
