/*
 * Turns an engine event into one call of a void Java method on the host's engine object. Each
 * notifyConsumer overload picks a signature, builds a Delivery, has it make the Java strings and
 * arrays, and then calls through it. Delivery checks the switches before it looks the method up,
 * remembers whether a value could not be made, and deletes the values at scope end. An overload
 * must test ready() before it makes a value, because the environment is set only by a successful
 * lookup.
 */
#include "JavaNotifyConsumer.h"

#include "JavaGlobals.h"
#include "JavaMethodCache.h"
#include "JniException.h"
#include "JniText.h"
#include "Log.h"
#include "SonvekApiGlobals.h"

#include <climits>

namespace
{
    using SonvekApi::TAG;

    const char* SIG_TEXT = "(Ljava/lang/String;)V";
    const char* SIG_ID = "(Ljava/lang/String;Ljava/lang/String;)V";
    const char* SIG_DOCUMENT = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";
    const char* SIG_COUNT = "(Ljava/lang/String;JLjava/lang/String;)V";
    const char* SIG_DESCRIBED_BUFFER = "(Ljava/lang/String;Ljava/lang/String;[BJLjava/lang/String;)V";
    const char* SIG_BUFFER = "(Ljava/lang/String;[BJLjava/lang/String;)V";
    const char* SIG_ROUND_TRIP = "(Ljava/lang/String;JJLjava/lang/String;)V";
    const char* SIG_LEVELS = "(Ljava/lang/String;IILjava/lang/String;)V";

    // keep does not check this bound, so a shape that makes more values has to raise it. Numbers
    // are not references and do not count: the fullest shape here keeps four, two texts, an array
    // and the JSON.
    constexpr size_t MAX_VALUES = 5; // the most Java values a shape makes

    // One delivery: the gate, the method lookup, the Java values made for the call (deleted when it is
    // over), and the detach of a thread attached for it.
    class Delivery
    {
    public:
        Delivery(const char* name, const char* signature) : _name(name)
        {
            // The switches are read before the lookup, so an event that is switched off neither
            // attaches the thread nor touches the cache.
            if (name == nullptr || name[0] == 0 || !g_moduleAllowsNotifications.load() ||
                !g_appAllowsNotifications.load())
            {
                LOG_W(TAG, "abort notifyConsumer(%s)", (name != nullptr) ? name : "");
                return;
            }
            if (!_call.lookUp(name, signature))
            {
                LOG_W(TAG, "notifyConsumer cannot find method named '%s'", name);
                return;
            }
            _env = _call.env();
            _ready = true;
        }

        // The values go before the call's holder lets go of the thread.
        ~Delivery()
        {
            // _call is a member and is destroyed after this body, so _env is still valid here. A
            // delivery that never became ready has a count of zero and leaves the null _env alone.
            for (size_t i = 0; i < _madeCount; i++)
            {
                _env->DeleteLocalRef(_made[i]);
            }
        }

        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;

        bool ready() const { return _ready; }

        jstring text(const char* s)
        {
            jstring j = Jni::newJavaString(_env, s);
            keep(j);
            return j;
        }

        jbyteArray bytes(const uint8_t* pb, uint32_t cb)
        {
            // Java array lengths are signed 32-bit: a cb of 3000000000 exceeds 2147483647 and
            // counts as a value that could not be made, without asking the VM.
            jbyteArray a =
                (cb <= static_cast<uint32_t>(INT_MAX)) ? _env->NewByteArray(static_cast<jsize>(cb)) : nullptr;
            if (a == nullptr)
            {
                // A failed allocation leaves an OutOfMemoryError pending, and the overloads go on
                // to make further values, which must not happen with one pending.
                Jni::clearPendingException(_env);
            }
            else if (cb != 0)
            {
                // Skipped for an empty buffer, which still reaches Java as a zero-length array,
                // and pb is then not read.
                _env->SetByteArrayRegion(a, 0, static_cast<jsize>(cb), reinterpret_cast<const jbyte*>(pb));
            }
            keep(a);
            return a;
        }

        // Calls the method with the values made, unless one of them could not be made.
        template <typename... Args> void call(Args... args)
        {
            if (_short)
            {
                LOG_W(TAG, "notifyConsumer(%s): the VM could not make the event's values", _name);
                return;
            }
            _env->CallVoidMethod(_call.host(), _call.method(), args...);
            clearHostException(_env, _name);
        }

    private:
        void keep(jobject o)
        {
            // A failure is only noted, so the overloads need no check after each value; call then
            // refuses to deliver the event with a null in place of a value.
            if (o == nullptr)
            {
                _short = true;
                return;
            }
            _made[_madeCount++] = o;
        }

        const char* _name;
        EngineMethodCall _call;
        JNIEnv* _env = nullptr;         // the call's, once it is found
        bool _ready = false;
        bool _short = false;
        jobject _made[MAX_VALUES] = {}; // local references, deleted when the delivery is over
        size_t _madeCount = 0;
    };

    // Java has no unsigned int: 4294967295 would arrive as -1 in an int but keeps its value in a
    // long. The result must be a jlong, as J makes the VM read 64 bits.
    jlong unsignedToLong(uint32_t v)
    {
        return static_cast<jlong>(v);
    }
} // namespace

void notifyConsumer(const char* pszMethodName, const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_TEXT);
    if (!d.ready())
        return;
    jstring x = d.text(pszEventExtraJson);
    d.call(x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_ID);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, const char* pszString2,
                    const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_DOCUMENT);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jstring s2 = d.text(pszString2);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, s2, x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, uint32_t nParam1, const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_COUNT);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, unsignedToLong(nParam1), x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, const char* pszString2, const uint8_t* pb1,
                    uint32_t nParam1, const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_DESCRIBED_BUFFER);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jstring s2 = d.text(pszString2);
    jbyteArray b = d.bytes(pb1, nParam1);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, s2, b, unsignedToLong(nParam1), x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, const uint8_t* pb1, uint32_t nParam1,
                    const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_BUFFER);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jbyteArray b = d.bytes(pb1, nParam1);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, b, unsignedToLong(nParam1), x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, uint32_t nParam1, uint32_t nParam2,
                    const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_ROUND_TRIP);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, unsignedToLong(nParam1), unsignedToLong(nParam2), x);
}

void notifyConsumer(const char* pszMethodName, const char* pszString1, int16_t nParam1, int16_t nParam2,
                    const char* pszEventExtraJson)
{
    Delivery d(pszMethodName, SIG_LEVELS);
    if (!d.ready())
        return;
    jstring s1 = d.text(pszString1);
    jstring x = d.text(pszEventExtraJson);
    d.call(s1, static_cast<jint>(nParam1), static_cast<jint>(nParam2), x);
}
