#pragma once

#include "JavaTestSupport.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include "SonvekInterface.h"

#include <gtest/gtest.h>

namespace JavaTest
{
    // A test on a host thread of the VM: the binding loaded, the log captured, and at the end no
    // engine left, no exception pending and not one complaint of -Xcheck:jni.
    class JavaBindingFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            _vm = theVm();
            ASSERT_NE(nullptr, _vm);
            _thread.reset(new JniThread(_vm));
            ASSERT_TRUE(_thread->usable());
            LogCapture::get().clear();
            LogCapture::get().attach();
        }

        void TearDown() override
        {
            if (HasFailure())
            {
                for (const std::string& l : LogCapture::get().lines())
                    printf("captured: %s\n", l.c_str());
            }
            if (_thread && _thread->usable())
            {
                Java_com_quilmar_sonvek_engine_Engine_sonvekShutdown(env(), nullptr);
                EXPECT_FALSE(env()->ExceptionCheck());
                for (jobject o : _objects)
                    env()->DeleteGlobalRef(o);
            }
            _thread.reset();
            EXPECT_EQ(0u, VmMessages::get().jniComplaints());
        }

        JNIEnv* env() const { return _thread->env(); }

        // A host object of the named class, released by the fixture.
        jobject host(const char* className)
        {
            jobject o = newObject(env(), className);
            _objects.push_back(o);
            return o;
        }

        jint initialize(jobject hostObject, const std::string& policy, const char* identity = IDENTITY)
        {
            return initializeOn(env(), hostObject, policy, identity);
        }

        // As initialize(), on the thread whose environment is e (one in another namespace, say).
        jint initializeOn(JNIEnv* e, jobject hostObject, const std::string& policy, const char* identity = IDENTITY)
        {
            jstring p = e->NewStringUTF(policy.c_str());
            jstring i = (identity != nullptr) ? e->NewStringUTF(identity) : nullptr;
            jstring d = e->NewStringUTF(_dir.path().c_str());
            jint rc = Java_com_quilmar_sonvek_engine_Engine_sonvekInitialize(e, hostObject, p, i, d);
            e->DeleteLocalRef(p);
            if (i != nullptr)
                e->DeleteLocalRef(i);
            e->DeleteLocalRef(d);
            return rc;
        }

        jint start() { return Java_com_quilmar_sonvek_engine_Engine_sonvekStart(env(), nullptr); }
        jint stop() { return Java_com_quilmar_sonvek_engine_Engine_sonvekStop(env(), nullptr); }
        jint shutdown() { return Java_com_quilmar_sonvek_engine_Engine_sonvekShutdown(env(), nullptr); }

        // Waits (bounded, only to catch a hang) until the host recorded at least n calls.
        bool waitForCalls(jobject hostObject, int n)
        {
            return eventually([&] { return callInt(env(), hostObject, "callCount") >= n; });
        }

        JavaVM* _vm = nullptr;
        std::unique_ptr<JniThread> _thread;
        std::vector<jobject> _objects;
        TempDir _dir;
    };
}
