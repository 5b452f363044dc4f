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
            _AudioDeviceInfo_t info;
            info._id = d.hardwareId;
            info._name = d.name;
            info._manufacturer = d.manufacturer;
            info._model = d.model;
            info._serialNumber = d.serialNumber;
            info._isDefault = d.isDefault;
            info._type = d.type;
            info._extra = d.extra;
            list->push_back(info);
        }
        return true;
    }

    bool getDefaultAudioDeviceId(AudioDeviceType_t, std::string* id)
    {
        if (id != nullptr)
        {
            *id = "0";
        }
        return true;
    }
}
