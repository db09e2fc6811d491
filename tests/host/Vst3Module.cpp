/*
 * Loads a plug-in bundle's shared object and reads its factory through direct interface calls. The
 * constructor opens the library, runs its entry point and fetches the factory, leaving a reason in
 * errorText at the step that fails. The queries work from that one factory pointer and give empty
 * or false results while it is null. Those that need an object create a temporary instance, ask it
 * for an interface and release both before returning. After unload() the factory and library
 * handle are null, so later queries find nothing.
 */
#include "Vst3Module.h"

#include "Vst3Abi.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace qvtest
{
namespace
{
using namespace Steinberg;

constexpr int32_t resultOk = 0;

// Takes the text of a fixed-size field, which may fill the field without a terminating zero;
// strnlen stops at the field's end instead of reading past it.
std::string fixed(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

const ClassId unknownIid = classIdFromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
const ClassId factory2Iid = classIdFromWords(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
const ClassId unitInfoIid = classIdFromWords(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);

/** A zero-terminated UTF-16 text of at most 128 units, as UTF-8 (the plug-in's names are ASCII or BMP text). */
std::string utf8(const char16_t* text)
{
    // Each unit is encoded by itself, so a surrogate pair is not joined into one character. The
    // limit of 128 ends the loop when the text has no terminating zero.
    std::string out;
    for (size_t i = 0; i < 128 && text[i] != 0; ++i)
    {
        const auto c = static_cast<uint32_t>(text[i]);
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            // Two bytes hold 11 bits: 0x00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            // Three bytes hold 16 bits: 0x20AC becomes 0xE2 0x82 0xAC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

IPluginFactory* asFactory(void* p)
{
    return static_cast<IPluginFactory*>(p);
}
} // namespace

ClassId classIdFromWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    // The highest byte of each word goes first, whatever the machine's own byte order: 0x0007B650
    // as the first word fills bytes 0 to 3 with 00 07 B6 50.
    ClassId id {};
    const uint32_t words[4] = { a, b, c, d };
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            id[static_cast<size_t>(w * 4 + i)] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
    return id;
}

uint32_t fourCC(const char* text)
{
    // Going through uint8_t first keeps a character above 0x7F from being sign-extended and
    // setting the bits of its neighbours. The text must have at least four readable bytes.
    return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16)
           | (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

std::string hex(const ClassId& id)
{
    std::string out;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char byte[4];
    for (size_t i = 0; i < id.size(); ++i)
    {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", id[i]);
        out += byte;
    }
    return out;
}

Vst3Module::Vst3Module(const std::string& bundlePath)
{
    // Trailing slashes are dropped first, or the stem after the last slash would be empty. For
    // "/a/Foo.vst3/" the name becomes "/a/Foo.vst3", the stem "Foo", and the library
    // "/a/Foo.vst3/Contents/x86_64-linux/Foo.so".
    std::string name = bundlePath;
    while (! name.empty() && name.back() == '/')
        name.pop_back();
    const auto slash = name.find_last_of('/');
    std::string stem = name.substr(slash == std::string::npos ? 0 : slash + 1);
    if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".vst3") == 0)
        stem.resize(stem.size() - 5);
    const std::string library = name + "/Contents/x86_64-linux/" + stem + ".so";

    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
    // call. RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded
    // later.
    handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        errorText = ::dlerror();
        return;
    }
    using EntryFn = bool (*)(void*);
    using FactoryFn = IPluginFactory* (*)();
    auto entry = reinterpret_cast<EntryFn>(::dlsym(handle, "ModuleEntry"));
    auto getFactory = reinterpret_cast<FactoryFn>(::dlsym(handle, "GetPluginFactory"));
    if (entry == nullptr || getFactory == nullptr)
    {
        errorText = "entry points missing";
        return;
    }
    // The entry point gets the dlopen handle and must succeed before the factory is asked for.
    if (! entry(handle))
    {
        errorText = "ModuleEntry failed";
        return;
    }
    factory = static_cast<void*>(getFactory());
    if (factory == nullptr)
        errorText = "GetPluginFactory returned null";
}

Vst3Module::~Vst3Module()
{
    unload();
}

void Vst3Module::unload()
{
    // The factory's code lives in the library, so its reference goes first, then ModuleExit runs,
    // and dlclose comes last. Any other object from the module must be released before this call
    // too. Nulling both pointers makes a second call, such as the destructor's after an explicit
    // unload, do nothing.
    if (factory != nullptr)
        asFactory(factory)->release();
    factory = nullptr;
    if (handle != nullptr)
    {
        using ExitFn = bool (*)();
        if (auto exitFn = reinterpret_cast<ExitFn>(::dlsym(handle, "ModuleExit")))
            exitFn();
        ::dlclose(handle);
    }
    handle = nullptr;
}

bool Vst3Module::hasSymbol(const char* name) const
{
    return symbol(name) != nullptr;
}

void* Vst3Module::symbol(const char* name) const
{
    // The check matters because glibc takes a null handle as RTLD_DEFAULT and would search the
    // whole process, finding symbols that are not the module's.
    return handle != nullptr ? ::dlsym(handle, name) : nullptr;
}

Vst3FactoryInfo Vst3Module::factoryInfo() const
{
    Vst3FactoryInfo out;
    FactoryInfoBlock block {};
    // When the call fails, the result keeps its defaults: empty texts and flags of 0.
    if (factory != nullptr && asFactory(factory)->getFactoryInfo(&block) == resultOk)
    {
        out.vendor = fixed(block.vendor, sizeof(block.vendor));
        out.url = fixed(block.url, sizeof(block.url));
        out.email = fixed(block.email, sizeof(block.email));
        out.flags = block.flags;
    }
    return out;
}

std::vector<Vst3ClassInfo> Vst3Module::classes() const
{
    std::vector<Vst3ClassInfo> out;
    if (factory == nullptr)
        return out;
    // The extended records need the second factory interface; a factory that does not answer it
    // yields an empty list. The reference gained here is released after the loop.
    void* f2 = nullptr;
    if (asFactory(factory)->queryInterface(factory2Iid.data(), &f2) != resultOk || f2 == nullptr)
        return out;
    auto* second = static_cast<IPluginFactory2*>(f2);
    const int32_t count = second->countClasses();
    for (int32_t i = 0; i < count; ++i)
    {
        ClassInfo2Block block {};
        ClassInfoBlock plain {};
        // A class is skipped if either record cannot be read, so the list may be shorter than
        // countClasses() and a position in it need not be the factory's index.
        if (second->getClassInfo2(i, &block) != resultOk || second->getClassInfo(i, &plain) != resultOk)
            continue;
        Vst3ClassInfo info;
        std::memcpy(info.cid.data(), block.cid, 16);
        info.cardinality = block.cardinality;
        info.category = fixed(block.category, sizeof(block.category));
        info.name = fixed(block.name, sizeof(block.name));
        info.classFlags = block.classFlags;
        info.subCategories = fixed(block.subCategories, sizeof(block.subCategories));
        info.vendor = fixed(block.vendor, sizeof(block.vendor));
        info.version = fixed(block.version, sizeof(block.version));
        info.sdkVersion = fixed(block.sdkVersion, sizeof(block.sdkVersion));
        // The plain record must agree with the extended one.
        if (std::memcmp(plain.cid, block.cid, 16) != 0 || fixed(plain.name, sizeof(plain.name)) != info.name)
            info.name = "<mismatch between class info records>";
        out.push_back(info);
    }
    second->release();
    return out;
}

bool Vst3Module::instanceAnswersInterface(const ClassId& cid, const ClassId& iid) const
{
    if (factory == nullptr)
        return false;
    void* object = nullptr;
    // Both ids are passed as pointers to 16 raw bytes, not as zero-terminated text. The instance
    // is requested by its base interface, so the interface under test is asked for separately
    // below.
    if (asFactory(factory)->createInstance(reinterpret_cast<const char*>(cid.data()), reinterpret_cast<const char*>(unknownIid.data()),
                                           &object)
            != resultOk
        || object == nullptr)
        return false;
    auto* unknown = static_cast<FUnknown*>(object);
    void* answer = nullptr;
    const bool ok = unknown->queryInterface(iid.data(), &answer) == resultOk && answer != nullptr;
    // The queried interface carries its own reference, which is given back before the instance's;
    // the result was already stored in ok.
    if (answer != nullptr)
        static_cast<FUnknown*>(answer)->release();
    unknown->release();
    return ok;
}
std::vector<Vst3ProgramList> Vst3Module::programLists(const ClassId& cid) const
{
    std::vector<Vst3ProgramList> lists;
    if (factory == nullptr)
        return lists;
    void* object = nullptr;
    if (asFactory(factory)->createInstance(reinterpret_cast<const char*>(cid.data()), reinterpret_cast<const char*>(unknownIid.data()),
                                           &object)
            != resultOk
        || object == nullptr)
        return lists;
    auto* unknown = static_cast<FUnknown*>(object);
    void* answer = nullptr;
    if (unknown->queryInterface(unitInfoIid.data(), &answer) == resultOk && answer != nullptr)
    {
        auto* units = static_cast<Vst::IUnitInfo*>(answer);
        const int32_t count = units->getProgramListCount();
        for (int32_t i = 0; i < count; ++i)
        {
            // A list whose description fails is left out, while the lists after it are still read.
            Vst::ProgramListInfo info {};
            if (units->getProgramListInfo(i, &info) != resultOk)
                continue;
            Vst3ProgramList list;
            list.id = info.id;
            list.name = utf8(info.name);
            for (int32_t k = 0; k < info.programCount; ++k)
            {
                Vst::String128 name {};
                // A program without a name still takes a place, so that position k in programs
                // stays program k of the list.
                list.programs.push_back(units->getProgramName(info.id, k, name) == resultOk ? utf8(name) : std::string("<no answer>"));
            }
            lists.push_back(std::move(list));
        }
        units->release();
    }
    unknown->release();
    return lists;
}
} // namespace qvtest
