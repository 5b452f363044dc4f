// The Java host's natives start and stop the relay server inside a real Java VM.
#include "Crypto.h"
#include "entry/KestrixEntry.h"
#include "NetTestSupport.h"
#include "TestJavaVm.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Registers the two native entry points declared here on a Java class, then drives two start and
// stop rounds through JNI calls from one attached thread, with the same config file and port in
// both. In each round a first start must return 0, a repeated one -1, and the port is polled until
// it accepts. Stop must then return 0 with the port closed and no server thread left, so that the
// next round can start in the same process.
extern "C" JNIEXPORT jint JNICALL Java_com_quilmar_kestrix_Kestrix_startKestrix(JNIEnv*, jobject, jobjectArray);
extern "C" JNIEXPORT jint JNICALL Java_com_quilmar_kestrix_Kestrix_stopKestrix(JNIEnv*, jobject);

// The VM keeps what it allocates for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its name and reads one pattern per line.
    return "leak:libjvm.so\nleak:libjava.so\n";
}

SV_LEAVE_VM_RACES_TO_THE_VM()

namespace
{
    // Shows only that a TCP connect succeeds, since the socket is closed without a TLS handshake.
    bool kestrixPortAccepts(int port)
    {
        int s = connectLoopbackTcp(port);
        if (s < 0)
            return false;
        close(s);
        return true;
    }
}

TEST(KestrixJni, NativesStartAndStopTheServerInAJavaVm)
{
    JavaVM* vm = processTestJavaVm(SV_TEST_JAVA_CLASSES);
    ASSERT_NE(nullptr, vm);
    JNIEnv* env = nullptr;
    ASSERT_EQ(JNI_OK, vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));

    char dir[] = "/tmp/kestrix-jni-XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array.
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string certPem, keyPem;
    ASSERT_TRUE(Crypto::createSelfSignedIdentity("jni-relay", {"localhost"}, {"127.0.0.1"}, 2, certPem, keyPem));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server reads it.
    std::ofstream(std::string(dir) + "/id.crt") << certPem;
    std::ofstream(std::string(dir) + "/id.key") << keyPem;
    int port = freeLoopbackPort();
    std::string cfg = std::string(dir) + "/kestrixd_conf.json";
    std::ofstream(cfg) << "{\"id\":\"jni\",\"listenPort\":" << port
                       << ",\"ioPools\":1,\"limits\":{\"denyNewConnectionCpuThreshold\":101},\"udpStreaming\":{\"enabled\":false},\"watchdog\":{\"enabled\":false},"
                          "\"tls\":{\"verifyPeers\":false},\"configurationCheckSignalName\":\"\",\"certificate\":{\"certificate\":\"@file://"
                       << dir << "/id.crt\",\"key\":\"@file://" << dir << "/id.key\"}}";

    jclass cls = env->FindClass("com/quilmar/kestrix/Kestrix");
    ASSERT_NE(nullptr, cls);
    // Explicit registration binds functions linked into this program, with no library for the VM
    // to load and search.
    JNINativeMethod natives[] = {
        {const_cast<char*>("startKestrix"), const_cast<char*>("([Ljava/lang/String;)I"),
         reinterpret_cast<void*>(Java_com_quilmar_kestrix_Kestrix_startKestrix)},
        {const_cast<char*>("stopKestrix"), const_cast<char*>("()I"),
         reinterpret_cast<void*>(Java_com_quilmar_kestrix_Kestrix_stopKestrix)}};
    ASSERT_EQ(JNI_OK, env->RegisterNatives(cls, natives, 2));
    // AllocObject runs no constructor; the object serves just as the receiver of both calls.
    jobject host = env->AllocObject(cls);
    jmethodID start = env->GetMethodID(cls, "startKestrix", "([Ljava/lang/String;)I");
    jmethodID stop = env->GetMethodID(cls, "stopKestrix", "()I");

    for (int round = 0; round < 2; round++)
    {
        const char* argv[] = {"kestrixd", "-nosyslog", nullptr};
        std::string cfgArg = "-cfg:" + cfg;
        // The pointer is valid only while cfgArg lives, so the strings are made within the same
        // round.
        argv[2] = cfgArg.c_str();
        jobjectArray args = env->NewObjectArray(3, env->FindClass("java/lang/String"), nullptr);
        for (int i = 0; i < 3; i++)
        {
            env->SetObjectArrayElement(args, i, env->NewStringUTF(argv[i]));
        }
        ASSERT_EQ(0, env->CallIntMethod(host, start, args));
        // A second start while the first runs is refused.
        EXPECT_EQ(-1, env->CallIntMethod(host, start, args));

        bool up = false;
        // Up to 600 tries with 50 ms pauses give the listener about 30 seconds to appear.
        for (int i = 0; i < 600 && !up; i++)
        {
            up = kestrixPortAccepts(port);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(up) << "round " << round;
        EXPECT_EQ(0, env->CallIntMethod(host, stop));
        // Checked once, without polling: the listener must already be closed when stop returns.
        EXPECT_FALSE(kestrixPortAccepts(port)) << "round " << round;
        EXPECT_FALSE(env->ExceptionCheck());
        // Every thread of the server has ended once stop returns.
        const char* ours[] = {"iod-", "kxMainQ", "cmdAndReporting", "mainTimer", "processMonitor", "androidRunner",
                              "stopMonitor", "sigListener", "contentWatcher", "extHc", "logger"};
        for (const std::string& n : processThreadNames())
        {
            for (const char* prefix : ours)
            {
                // rfind from position 0 tests the start of the name only: "iod-1" gives 0 and
                // fails, "x-iod-1" gives npos and passes.
                EXPECT_NE(0u, n.rfind(prefix, 0)) << "round " << round << ": " << n;
            }
        }
    }
    vm->DetachCurrentThread();
}
