#include "JavaPlatformHooks.h"

#include "JavaGlobals.h"
#include "JavaHostAudio.h"
#include "JavaMethodCache.h"
#include "JavaThread.h"
#include "Log.h"
#include "PlatformHostHooks.h"
#include "SonvekApiGlobals.h"

namespace
{
    const char* TAG = SonvekApi::TAG;
    const char* NIC_LIST_METHOD = "onPlatformGetNetworkInterfaceDeviceList";
} // namespace

std::string PlatformGetNetworkInterfaceDeviceList_Java()
{
    std::string result;
    JNIEnv* env = nullptr;
    jmethodID m = nullptr;
    const GetJavaMethodResult_t r = getEngineJavaMethod(&env, &m, NIC_LIST_METHOD, "()Ljava/lang/String;");
    jobject obj = g_javaEngineObject.load();
    if (r != failure && obj != nullptr)
    {
        jstring s = static_cast<jstring>(env->CallObjectMethod(obj, m));
        clearHostException(env, NIC_LIST_METHOD);
        result = stringFromJava(env, s);
        if (s != nullptr)
        {
            env->DeleteLocalRef(s);
        }
    }
    else
    {
        LOG_W(TAG, "PlatformGetNetworkInterfaceDeviceList cannot find method named '%s'", NIC_LIST_METHOD);
    }
    if (r == okWithDetach)
    {
        g_vm->DetachCurrentThread();
    }
    return result;
}

namespace JavaPlatformHooks
{
    void install()
    {
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.getNetworkInterfaceDeviceList = PlatformGetNetworkInterfaceDeviceList_Java;
        });
        JavaHostAudio::install();
    }

    void uninstall()
    {
        PlatformEditHostHooks([](PlatformHostHooks_t& h) { h.getNetworkInterfaceDeviceList = nullptr; });
        JavaHostAudio::uninstall();
    }
} // namespace JavaPlatformHooks
