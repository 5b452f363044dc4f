// The Java host's natives start and stop the relay server inside a real Java VM.
#include "Crypto.h"
#include "entry/KestrixEntry.h"
#include "NetTestSupport.h"
#include "TestJavaVm.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" JNIEXPORT jint JNICALL Java_com_quilmar_kestrix_Kestrix_startKestrix(JNIEnv*, jobject, jobjectArray);
extern "C" JNIEXPORT jint JNICALL Java_com_quilmar_kestrix_Kestrix_stopKestrix(JNIEnv*, jobject);

// The VM keeps what it allocates for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libjvm.so\nleak:libjava.so\n";
}

// The VM orders its own threads by means a race detector cannot see (its safepoints and atomics);
// what it reports between the VM's own threads is not ours to mend.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libjvm.so\n";
}

namespace
{
    JavaVM* theVm()
    {
        static JavaVM* vm = [] {
            JavaVM* made = makeTestJavaVm(SV_TEST_JAVA_CLASSES);
            return made;
        }();
        return vm;
    }

    bool canConnect(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(s);
        return ok;
    }

    // Names of this process's threads.
    std::vector<std::string> threadNames()
    {
        std::vector<std::string> names;
        DIR* d = opendir("/proc/self/task");
        while (dirent* e = (d != nullptr) ? readdir(d) : nullptr)
        {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            std::getline(f, n);
            names.push_back(n);
        }
        if (d != nullptr) closedir(d);
        return names;
    }

}

TEST(KestrixJni, NativesStartAndStopTheServerInAJavaVm)
{
    JavaVM* vm = theVm();
    ASSERT_NE(nullptr, vm);
    JNIEnv* env = nullptr;
    ASSERT_EQ(JNI_OK, vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));

    char dir[] = "/tmp/kestrix-jni-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string certPem, keyPem;
    ASSERT_TRUE(Crypto::createSelfSignedIdentity("jni-relay", {"localhost"}, {"127.0.0.1"}, 2, certPem, keyPem));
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
    JNINativeMethod natives[] = {
        {const_cast<char*>("startKestrix"), const_cast<char*>("([Ljava/lang/String;)I"),
         reinterpret_cast<void*>(Java_com_quilmar_kestrix_Kestrix_startKestrix)},
        {const_cast<char*>("stopKestrix"), const_cast<char*>("()I"),
         reinterpret_cast<void*>(Java_com_quilmar_kestrix_Kestrix_stopKestrix)}};
    ASSERT_EQ(JNI_OK, env->RegisterNatives(cls, natives, 2));
    jobject host = env->AllocObject(cls);
    jmethodID start = env->GetMethodID(cls, "startKestrix", "([Ljava/lang/String;)I");
    jmethodID stop = env->GetMethodID(cls, "stopKestrix", "()I");

    for (int round = 0; round < 2; round++)
    {
        const char* argv[] = {"kestrixd", "-nosyslog", nullptr};
        std::string cfgArg = "-cfg:" + cfg;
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
        for (int i = 0; i < 600 && !up; i++)
        {
            up = canConnect(port);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(up) << "round " << round;
        EXPECT_EQ(0, env->CallIntMethod(host, stop));
        EXPECT_FALSE(canConnect(port)) << "round " << round;
        EXPECT_FALSE(env->ExceptionCheck());
        // Every thread of the server has ended once stop returns.
        const char* ours[] = {"iod-", "kxMainQ", "cmdAndReporting", "mainTimer", "processMonitor", "androidRunner",
                              "stopMonitor", "sigListener", "contentWatcher", "extHc", "logger"};
        for (const std::string& n : threadNames())
        {
            for (const char* prefix : ours)
            {
                EXPECT_NE(0u, n.rfind(prefix, 0)) << "round " << round << ": " << n;
            }
        }
    }
    vm->DetachCurrentThread();
}
