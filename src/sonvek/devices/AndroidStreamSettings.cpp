/*
 * Fills an Oboe stream builder from the entity, the stored device id and the audio policy, without
 * opening the stream. Device, interface and session each start from a fallback that a more
 * specific setting replaces. The policy may be null: the system version then picks the interface,
 * the host supplies the session, and sharing mode, performance mode, usage, content type and input
 * preset keep the builder's defaults.
 */
#include "AndroidStreamSettings.h"

#include "PlatformHostServices.h"
#include "AudioEntity.h"
#include "ConfigurationObjects.h"
#include "Log.h"
#include "UtilsFiles.h"

#include <cstdlib>

namespace AndroidStreamSettings
{
    int prepare(oboe::AudioStreamBuilder& builder, oboe::Direction direction, oboe::AudioStreamCallback* callback,
                AudioEntity& entity, int storedDeviceId, const ConfigurationObjects::EnginePolicyAudio* audio,
                const char* tag)
    {
        int deviceId = storedDeviceId;
        const char* hardwareId = entity.getHardwareId();
        if (hardwareId != nullptr && hardwareId[0] != '\0')
        {
            LOG_D(tag, "using specified hardware id '%s'", hardwareId);
            // Read as a decimal number: "7" gives 7, while text that does not start with a number
            // gives 0, which is Oboe's unspecified device.
            deviceId = static_cast<int>(strtol(hardwareId, nullptr, 10));
        }

        int major = 0;
        // Version 9 gets AAudio; version 8, or a failed version query, gets OpenSL ES.
        oboe::AudioApi api = (Utils::getOsVersion(&major, nullptr, nullptr) && major > 8) ? oboe::AudioApi::AAudio
                                                                                           : oboe::AudioApi::OpenSLES;
        int sessionId = ConfigurationObjects::AndroidAudio::INVALID_SESSION_ID;
        if (audio != nullptr)
        {
            // Values other than 1 and 2 keep the choice made from the system version.
            if (audio->android.api == 1)
            {
                LOG_D(tag, "forcing AAudio");
                api = oboe::AudioApi::AAudio;
            }
            else if (audio->android.api == 2)
            {
                LOG_D(tag, "forcing OpenSL ES");
                api = oboe::AudioApi::OpenSLES;
            }
            sessionId = audio->android.sessionId;
        }
        // Reached without a policy as well as with one that names no session.
        if (sessionId == ConfigurationObjects::AndroidAudio::INVALID_SESSION_ID)
        {
            sessionId = getAndroidAudioSessionId();
        }

        builder.setDirection(direction)
            ->setCallback(callback)
            ->setDeviceId(deviceId)
            ->setSampleRate(entity.getSamplingRate())
            ->setChannelCount(entity.getChannels())
            ->setFormat(oboe::AudioFormat::I16)
            ->setAudioApi(api)
            ->setSessionId(static_cast<oboe::SessionId>(sessionId))
            ->setChannelConversionAllowed(false)
            ->setFormatConversionAllowed(false)
            ->setSampleRateConversionQuality(oboe::SampleRateConversionQuality::None);
        if (audio != nullptr)
        {
            // The policy's numbers are cast directly to Oboe's enums, so they must be Oboe's own
            // values.
            builder.setSharingMode(static_cast<oboe::SharingMode>(audio->android.sharingMode))
                ->setPerformanceMode(static_cast<oboe::PerformanceMode>(audio->android.performanceMode))
                ->setUsage(static_cast<oboe::Usage>(audio->android.usage))
                ->setContentType(static_cast<oboe::ContentType>(audio->android.contentType))
                ->setInputPreset(static_cast<oboe::InputPreset>(audio->android.inputPreset));
        }
        return sessionId;
    }
}
