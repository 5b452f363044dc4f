/*
 * Fetches the platform's device list as text, parses it and appends a plain record per device to
 * the caller's vector, leaving records already there in place.
 */
#include "AudioDeviceInventory.h"

#include "ConfigurationObjects.h"
#include "PlatformHostServices.h"

namespace AudioUtils
{
    bool getAudioDeviceList(AudioDeviceType_t forType, std::vector<_AudioDeviceInfo_t>* list)
    {
        if (list == nullptr)
        {
            return true;
        }

        std::string text = PlatformGetAudioDeviceList(forType == adtInput);
        ConfigurationObjects::ListOfAudioDeviceDescriptor devices;
        if (text.empty() || !devices.deserialize(text.c_str()))
        {
            return true;
        }

        for (const auto& d : devices.list)
        {
            list->push_back(recordOfDevice(d, d.hardwareId));
        }
        return true;
    }

    // The direction is ignored, so input and output both get "0".
    bool getDefaultAudioDeviceId(AudioDeviceType_t, std::string* id)
    {
        if (id != nullptr)
        {
            *id = "0";
        }
        return true;
    }
}
