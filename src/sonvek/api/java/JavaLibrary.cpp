#include "JavaLibrary.h"

#include "ApiEngineLife.h"
#include "ApiLibrary.h"
#include "JavaGlobals.h"
#include "JavaHostReferences.h"
#include "JavaMethodCache.h"
#include "JavaPlatformHooks.h"
#include "JavaSubscribers.h"
#include "JniThread.h"
#include "SonvekApiGlobals.h"

#include <jni.h>

namespace
{
    void installJavaHost()
    {
        clearEngineMethodCache();
        JavaPlatformHooks::install();
    }

    void uninstallJavaHost()
    {
        JavaPlatformHooks::uninstall();
    }
}

bool LibraryInit()
{
    SonvekApi::Binding_t b;
    b.engineEvents = &g_en;
    b.groupEvents = &g_gn;
    b.bridgeEvents = &g_bn;
    b.kestrixEvents = &g_kxn;
    b.install = installJavaHost;
    b.uninstall = uninstallJavaHost;
    // Syslog stays as the logger starts (off) unless SONVEK_LOG_SYSLOG says otherwise.
    b.lifecycle.syslogOn = false;
    return SonvekApi::libraryInit(b);
}

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/)
{
    g_vm = vm;
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK)
    {
        return JNI_ERR;
    }
    return LibraryInit() ? JNI_VERSION_1_6 : JNI_ERR;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* /*reserved*/)
{
    g_moduleAllowsNotifications.store(false);
    g_appAllowsNotifications.store(false);

    // The VM may unload on a thread without an environment; it is attached for the teardown, so the
    // engine and its queues are always stopped before what they use goes. Even without one they are
    // stopped; only the host's references then stay with the VM. Where the engine cannot be stopped
    // (on one of the library's own threads), everything stays in place for its threads.
    JniThread thread(vm);
    const bool engineGone = SonvekApi::unloadEngine("JNI_OnUnload", [&thread]() {
        if (thread.usable())
        {
            JavaHostReferences::release(thread.env());
        }
    });

    if (!engineGone || !g_libraryInitCalled.load())
    {
        return;
    }
    SonvekApi::libraryTeardown();
    clearEngineMethodCache();
}
