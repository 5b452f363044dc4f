#pragma once

#include "ConfigurationObjectsPolicy.h"
#include "SmartBuffer.h"
#include "SonvekLm.h"

// One module library loaded at run time: opens it, exchanges tables with its entry and closes it
// again. No lock of its own: the owner drives it from one queue.
class LoadableModule
{
public:
    LoadableModule();
    virtual ~LoadableModule();

    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Opens the library named by the module's file and takes its table; false (logged, closed) on
    // any failure.
    virtual bool load();
    // Closes the library; safe to repeat.
    virtual void unload();

    LmVTBase_t* getModuleVt() { return reinterpret_cast<LmVTBase_t*>(_moduleVt.getBuffer()); }
    EngineVT_t* getEngineVt() { return &_engineVt; }
    void setModuleDescriptor(void* d) { _moduleDescriptor = d; }
    void* getModuleDescriptor() { return _moduleDescriptor; }
    ConfigurationObjects::ExternalModule* getEm() { return &_em; }
    void setEm(const ConfigurationObjects::ExternalModule* em) { _em = *em; }

private:
    void* _dlHandle = nullptr;                  // owned: closed by unload()
    SmartBuffer<unsigned char> _moduleVt;       // the module's table, written by its entry
    EngineVT_t _engineVt;
    void* _moduleDescriptor = nullptr;          // borrowed: the owner frees what it points to
    ConfigurationObjects::ExternalModule _em;
};

// The log function handed to modules: formats the line (cut at 32,767 characters) and writes it to
// the process logger at the level the module's level maps to.
void evt_Logger(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
