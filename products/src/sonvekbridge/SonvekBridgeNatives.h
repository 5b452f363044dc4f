#pragma once

// The natives of the Java host class com.quilmar.sonvekbridge.SonvekBridge.

#include <jni.h>

extern "C" {
// Copies the arguments and starts the service on the runner thread; 0, or -1 while a runner exists.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_startSonvekBridge(JNIEnv* env, jobject obj,
                                                                                    jobjectArray jargs);
// Asks the service to stop and returns once it has; 0 at once when none runs.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_stopSonvekBridge(JNIEnv* env, jobject obj);
// 1 while the service runs on the runner thread, otherwise 0.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_getRunState(JNIEnv* env, jobject obj);
// Makes callbackObj the host object that receives the run notices and answers the platform hooks.
JNIEXPORT void JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_registerCallback(JNIEnv* env, jobject obj,
                                                                                  jobject callbackObj);
}
