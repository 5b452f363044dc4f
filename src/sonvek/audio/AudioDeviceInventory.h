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

    // Appends one record per platform device of that direction; an answer that is not a device list
    // appends nothing. Always true.
    bool getAudioDeviceList(AudioDeviceType_t forType, std::vector<_AudioDeviceInfo_t>* list);

    // The platform's default device is always named "0".
    bool getDefaultAudioDeviceId(AudioDeviceType_t forType, std::string* id);
}
