/*
 * Wraps the plug-in factory so that controllers and components reach the host inside their guards,
 * while other classes pass through untouched. One shared wrapper exists at a time: get makes it or
 * adds a reference, and the last release clears it. createInstance looks up the class category
 * with kindOf, then guardedInstance makes the inner object, wraps it and queries the wrapper for
 * the interface the host wanted.
 */
#include "vst3/GuardedFactory.h"

#include "vst3/GuardedComponent.h"
#include "vst3/GuardedEditController.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstring>
#include <mutex>

namespace quorvin::vst3
{
using namespace Steinberg;

namespace
{
// Guards current and the count's fall to zero, so that get never picks up a wrapper about to be
// deleted.
std::mutex factoryLock;
// Holds no reference of its own; the last release resets it.
GuardedFactory* current = nullptr;
} // namespace

GuardedFactory::GuardedFactory(IPluginFactory* innerFactory) : inner(innerFactory)
{
    // Both queries take a reference the destructor gives back. A failed one is reset to null,
    // which later hides that interface from the host.
    if (inner->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&inner2)) != kResultOk)
        inner2 = nullptr;
    if (inner->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&inner3)) != kResultOk)
        inner3 = nullptr;
}

GuardedFactory::~GuardedFactory()
{
    if (inner3 != nullptr)
        inner3->release();
    if (inner2 != nullptr)
        inner2->release();
    inner->release();
}

IPluginFactory* GuardedFactory::get(IPluginFactory* (*makeInner)())
{
    // Held while makeInner runs, so two threads cannot each build a wrapper. makeInner must not
    // call get itself: the mutex is not recursive.
    const std::lock_guard<std::mutex> lock(factoryLock);
    if (current != nullptr)
    {
        current->addRef();
        return current;
    }
    auto* innerFactory = makeInner();
    if (innerFactory == nullptr)
        return nullptr;
    current = new GuardedFactory(innerFactory);
    // No addRef here, unlike above: the count a new wrapper starts with is the caller's reference.
    return current;
}

tresult PLUGIN_API GuardedFactory::getFactoryInfo(PFactoryInfo* info) { return inner->getFactoryInfo(info); }
int32 PLUGIN_API GuardedFactory::countClasses() { return inner->countClasses(); }
tresult PLUGIN_API GuardedFactory::getClassInfo(int32 index, PClassInfo* info) { return inner->getClassInfo(index, info); }

tresult PLUGIN_API GuardedFactory::getClassInfo2(int32 index, PClassInfo2* info)
{
    return inner2 != nullptr ? inner2->getClassInfo2(index, info) : kNotImplemented;
}

tresult PLUGIN_API GuardedFactory::getClassInfoUnicode(int32 index, PClassInfoW* info)
{
    return inner3 != nullptr ? inner3->getClassInfoUnicode(index, info) : kNotImplemented;
}

tresult PLUGIN_API GuardedFactory::setHostContext(FUnknown* context)
{
    return inner3 != nullptr ? inner3->setHostContext(context) : kNotImplemented;
}

GuardedFactory::Kind GuardedFactory::kindOf(FIDString cid)
{
    if (cid == nullptr)
        return Kind::other;
    const int32 count = inner->countClasses();
    for (int32 i = 0; i < count; ++i)
    {
        PClassInfo info {};
        // Class ids are 16 raw bytes that may contain zeros, hence memcmp and not a string
        // compare. An entry whose info cannot be read is skipped, and the first match decides.
        if (inner->getClassInfo(i, &info) == kResultOk && std::memcmp(info.cid, cid, sizeof(TUID)) == 0)
        {
            if (std::strncmp(info.category, kVstComponentControllerClass, PClassInfo::kCategorySize) == 0)
                return Kind::controller;
            if (std::strncmp(info.category, kVstAudioEffectClass, PClassInfo::kCategorySize) == 0)
                return Kind::component;
            return Kind::other;
        }
    }
    return Kind::other;
}

namespace
{
/** The framework's object of a class as Interface, inside a guard of type Guard, asked for
    iid; the framework's own answer when it does not make one. */
template <typename Interface, typename Guard>
tresult guardedInstance(IPluginFactory& inner, FIDString cid, FIDString iid, void** object)
{
    *object = nullptr;
    Interface* made = nullptr;
    // Asks for the interface the guard wraps, not the host's iid, because the guard needs the
    // whole object to forward to.
    if (inner.createInstance(cid, reinterpret_cast<FIDString>(Interface::iid.toTUID()), reinterpret_cast<void**>(&made)) != kResultOk
        || made == nullptr)
        return inner.createInstance(cid, iid, object);
    // The guard takes over the reference in made, so made is not released here.
    auto* guarded = new Guard(made);
    TUID wanted;
    std::memcpy(wanted, iid, sizeof(TUID));
    const tresult r = guarded->queryInterface(wanted, object);
    // On success the query added the host's reference and this drops the starting one, leaving
    // one. On failure it is the last, and the guard goes together with the object it wraps.
    guarded->release();
    return r;
}
} // namespace

tresult PLUGIN_API GuardedFactory::createInstance(FIDString cid, FIDString iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    // A null iid skips the guards, since guardedInstance copies 16 bytes from it.
    const Kind kind = iid != nullptr ? kindOf(cid) : Kind::other;
    if (kind == Kind::controller)
        return guardedInstance<Vst::IEditController, GuardedEditController>(*inner, cid, iid, object);
    if (kind == Kind::component)
        return guardedInstance<Vst::IComponent, GuardedComponent>(*inner, cid, iid, object);
    return inner->createInstance(cid, iid, object);
}

tresult PLUGIN_API GuardedFactory::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    // The newer factory interfaces are admitted only where the inner factory has them. They derive
    // from one another in a single chain, so one pointer serves every accepted id.
    const bool mine = FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid)
                      || (inner2 != nullptr && FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid))
                      || (inner3 != nullptr && FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid));
    if (! mine)
    {
        *object = nullptr;
        return kNoInterface;
    }
    addRef();
    *object = static_cast<IPluginFactory3*>(this);
    return kResultOk;
}

uint32 PLUGIN_API GuardedFactory::addRef()
{
    return ++references;
}

uint32 PLUGIN_API GuardedFactory::release()
{
    // Locked before the decrement: otherwise get could add a reference between the count reaching
    // zero and current being cleared.
    std::unique_lock<std::mutex> lock(factoryLock);
    const uint32 left = --references;
    if (left == 0)
    {
        if (current == this)
            current = nullptr;
        // Unlocked before deletion, so the destructor's calls into the inner factory run outside
        // the lock. The count to return is already in a local, as no member may be read after the
        // delete.
        lock.unlock();
        delete this;
    }
    return left;
}
} // namespace quorvin::vst3
