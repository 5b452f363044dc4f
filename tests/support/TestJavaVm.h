#pragma once

#include <jni.h>

#include <string>
#include <thread>
#include <vector>

// The VM orders its own threads by means a race detector cannot see (its safepoints and atomics);
// what it reports between the VM's own threads is not ours to mend. A test program that starts a VM
// names this once, at file scope of one of its sources.
#define SV_LEAVE_VM_RACES_TO_THE_VM()                                                               \
    extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()   \
    {                                                                                               \
        return "race:libjvm.so\n";                                                                 \
    }

// One Java VM per test process, made on a thread of its own that then leaves it, so the test
// threads start out detached like a host's own threads. classPath holds the test's Java classes;
// signals stay with the process (-Xrs), the heap is small, and no tool may attach (the VM's attach
// listener would open and close its socket on a thread of its own beside the test). Null when the VM cannot be made.
// Only the first call's class path counts: a process gets one VM. extraOptions go to the VM as they
// are (such as "-Xcheck:jni", or "vfprintf" with a function to read the VM's own messages).
inline JavaVM* makeTestJavaVmWithOptions(const std::string& classPath, const std::vector<JavaVMOption>& extraOptions)
{
    JavaVM* made = nullptr;
    std::thread t([&made, &classPath, &extraOptions] {
        std::string classPathOption = "-Djava.class.path=" + classPath;
        std::vector<JavaVMOption> options = {{const_cast<char*>(classPathOption.c_str()), nullptr},
                                             {const_cast<char*>("-Xrs"), nullptr},
                                             {const_cast<char*>("-Xmx64m"), nullptr},
                                             {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
                                             {const_cast<char*>("-XX:-UsePerfData"), nullptr},
                                             {const_cast<char*>("-XX:+DisableAttachMechanism"), nullptr}};
        options.insert(options.end(), extraOptions.begin(), extraOptions.end());
        JavaVMInitArgs args;
        args.version = JNI_VERSION_1_6;
        args.nOptions = static_cast<jint>(options.size());
        args.options = options.data();
        args.ignoreUnrecognized = JNI_FALSE;
        void* env = nullptr;
        if (JNI_CreateJavaVM(&made, &env, &args) == JNI_OK)
            made->DetachCurrentThread();
        else
            made = nullptr;
    });
    t.join();
    return made;
}

// The same with plain option texts.
inline JavaVM* makeTestJavaVm(const std::string& classPath, const std::vector<std::string>& extraOptions = {})
{
    std::vector<JavaVMOption> options;
    for (const std::string& o : extraOptions)
        options.push_back({const_cast<char*>(o.c_str()), nullptr});
    return makeTestJavaVmWithOptions(classPath, options);
}

// The process's one VM for tests that need no more: made on the first call with that call's class
// path and options, then kept for the life of the process. onLoad (a library's JNI_OnLoad) runs once
// on it, as when the VM loads that library.
inline JavaVM* processTestJavaVm(const std::string& classPath, const std::vector<std::string>& extraOptions = {},
                                 jint (*onLoad)(JavaVM*, void*) = nullptr)
{
    static JavaVM* vm = [&] {
        JavaVM* made = makeTestJavaVm(classPath, extraOptions);
        if (made != nullptr && onLoad != nullptr)
            onLoad(made, nullptr);
        return made;
    }();
    return vm;
}
