#pragma once

// A VST3 module opened the way a DAW scans one: dlopen the bundle's shared object,
// call its entry point and read the factory through the binary interface itself
// (Itanium C++ ABI vtables), without the SDK or the framework in between.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest
{
using ClassId = std::array<uint8_t, 16>;

struct Vst3FactoryInfo
{
    std::string vendor, url, email;
    int32_t flags = 0;
};

struct Vst3ClassInfo
{
    ClassId cid {};
    int32_t cardinality = 0;
    std::string category, name;
    uint32_t classFlags = 0;
    std::string subCategories, vendor, version, sdkVersion;
};

struct Vst3ProgramList
{
    int32_t id = 0;
    std::string name;
    std::vector<std::string> programs;  // the names, in program order
};

class Vst3Module
{
public:
    /** Opens bundle/Contents/x86_64-linux/<name>.so and calls ModuleEntry. */
    explicit Vst3Module(const std::string& bundlePath);
    ~Vst3Module();

    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    bool isOpen() const { return factory != nullptr; }

    /** The module's factory (a Steinberg::IPluginFactory*), null when it did not open. */
    void* factoryObject() const { return factory; }

    /** Releases the factory, calls ModuleExit and unloads the module, as a host closing
        it does; the destructor then has nothing left to do. */
    void unload();
    const std::string& error() const { return errorText; }

    bool hasSymbol(const char* name) const;
    void* symbol(const char* name) const;

    Vst3FactoryInfo factoryInfo() const;
    std::vector<Vst3ClassInfo> classes() const;

    /** Creates an instance of a class and asks it for an interface id; true on kResultOk. */
    bool instanceAnswersInterface(const ClassId& cid, const ClassId& iid) const;

    /** The program lists a new instance of the class describes through its unit information
        interface, as a host lists programs; empty when it has none or answers no list. */
    std::vector<Vst3ProgramList> programLists(const ClassId& cid) const;

private:
    void* handle = nullptr;
    void* factory = nullptr;
    std::string errorText;
};

/** The 16 bytes of a class id written as four big-endian 32-bit numbers. */
ClassId classIdFromWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

/** Four ASCII characters as a big-endian 32-bit number ("QvOr" -> 0x51764F72). */
uint32_t fourCC(const char* text);

std::string hex(const ClassId& id);
} // namespace qvtest
