#pragma once

#include <string>
#include <vector>

// The platform's audio devices as plain records, before the engine's registry gives them ids.
namespace AudioUtils
{
    typedef enum
    {
        adtInput = 0,
        adtOutput = 1
    } AudioDeviceType_t;

    typedef struct _AudioDeviceInfo_t
    {
        std::string _id;                // the hardware id
        std::string _name;
        std::string _manufacturer;
        std::string _model;
        std::string _serialNumber;
        bool _isDefault = false;
        std::string _type;
        std::string _extra;
    } AudioDeviceInfo_t;

    // A record of any device description that names its fields like the platform's list does; the
    // id is passed apart because descriptions keep it under different names.
    template <typename D>
    _AudioDeviceInfo_t recordOfDevice(const D& d, const std::string& id)
    {
        _AudioDeviceInfo_t info;
        info._id = id;
        info._name = d.name;
        info._manufacturer = d.manufacturer;
        info._model = d.model;
        info._serialNumber = d.serialNumber;
        info._isDefault = d.isDefault;
        info._type = d.type;
        info._extra = d.extra;
        return info;
    }

    // Appends one record per platform device of that direction; an answer that is not a device list
    // appends nothing. Always true.
    bool getAudioDeviceList(AudioDeviceType_t forType, std::vector<_AudioDeviceInfo_t>* list);

    // The platform's default device is always named "0".
    bool getDefaultAudioDeviceId(AudioDeviceType_t forType, std::string* id);
}
