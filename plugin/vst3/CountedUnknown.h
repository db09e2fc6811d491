#pragma once

#include <pluginterfaces/base/funknown.h>

#include <atomic>

namespace quorvin::vst3
{
/** The one reference count of the objects the plug-in hands the host: the count starts at 1
    for the creator's reference and the last release deletes the object. Any thread. Each class
    answers queryInterface itself, since only it knows its interfaces. A class with a private
    destructor names this base its friend (`friend CountedUnknown;`). */
template <typename Self, typename... Interfaces>
class CountedUnknown : public Interfaces...
{
public:
    Steinberg::uint32 PLUGIN_API addRef() override { return ++references; }

    Steinberg::uint32 PLUGIN_API release() override
    {
        const Steinberg::uint32 left = --references;
        if (left == 0)
            delete static_cast<Self*>(this);
        return left;
    }

protected:
    CountedUnknown() = default;
    ~CountedUnknown() = default;

private:
    std::atomic<Steinberg::uint32> references { 1 };
};
} // namespace quorvin::vst3
