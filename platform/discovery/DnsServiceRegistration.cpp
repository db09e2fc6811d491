// DNS-SD registration through the Avahi client library.
//
// Avahi's client talks to its daemon over D-Bus and drives that connection through an
// AvahiPoll: a set of descriptor watches and wall-clock timeouts that the application's own
// loop must serve. We serve them with one epoll descriptor that holds every watched
// descriptor plus a timerfd armed for the earliest timeout, so the owner sees a single
// readable descriptor, just like a DNS-SD registration's socket.

#include "DnsServiceRegistration.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/watch.h>

#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace
{
// Each dispatch handles at most this many due timeouts; any left over keep the timer
// descriptor readable, so the owner's loop comes straight back.
constexpr int kTimeoutsPerDispatch = 64;
// A name taken by another registration of the same daemon is renamed this many times at most.
constexpr int kLocalRenames = 100;

uint32_t toEpoll(AvahiWatchEvent events)
{
    uint32_t out = 0;
    if (events & AVAHI_WATCH_IN)
        out |= EPOLLIN;
    if (events & AVAHI_WATCH_OUT)
        out |= EPOLLOUT;
    return out;
}

AvahiWatchEvent fromEpoll(uint32_t events)
{
    int out = 0;
    if (events & EPOLLIN)
        out |= AVAHI_WATCH_IN;
    if (events & EPOLLOUT)
        out |= AVAHI_WATCH_OUT;
    if (events & EPOLLERR)
        out |= AVAHI_WATCH_ERR;
    if (events & EPOLLHUP)
        out |= AVAHI_WATCH_HUP;
    return static_cast<AvahiWatchEvent>(out);
}

bool earlier(const timeval& a, const timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}
} // namespace

// The poll interface's watch and timeout objects are ours to define.
struct AvahiWatch
{
    DnsServiceRegistration::Impl* owner;
    int fd;
    AvahiWatchEvent events;
    AvahiWatchEvent happened;
    AvahiWatchCallback callback;
    void* userdata;
    bool dead;
};

struct AvahiTimeout
{
    DnsServiceRegistration::Impl* owner;
    bool enabled;
    timeval when;
    AvahiTimeoutCallback callback;
    void* userdata;
    bool dead;
};

struct DnsServiceRegistration::Impl
{
    int epollFd = -1;
    int timerFd = -1;
    AvahiPoll poll {};
    // Freed watches and timeouts are only marked dead while callbacks may still hold them,
    // and released by collectGarbage() once no callback runs.
    std::vector<std::unique_ptr<AvahiWatch>> watches;
    std::vector<std::unique_ptr<AvahiTimeout>> timeouts;
    std::map<int, uint32_t> polledFds; // descriptor -> events registered with epoll

    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    std::string type;
    uint16_t port = 0;
    AvahiStringList* txt = nullptr;
    bool serviceAdded = false;

    Impl();
    ~Impl();

    bool updateFd(int fd);
    void rearmTimer();
    void dispatch();
    void collectGarbage();

    int addService();
    void rename();
    void onClientState(AvahiClientState state);
    void onGroupState(AvahiEntryGroupState state);

    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                void* userdata);
    static void watchUpdate(AvahiWatch* w, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch* w);
    static void watchFree(AvahiWatch* w);
    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* tv, AvahiTimeoutCallback callback,
                                    void* userdata);
    static void timeoutUpdate(AvahiTimeout* t, const timeval* tv);
    static void timeoutFree(AvahiTimeout* t);

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata);
    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);
};

DnsServiceRegistration::Impl::Impl()
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epollFd >= 0 && timerFd >= 0)
    {
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = timerFd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &ev) != 0)
        {
            ::close(timerFd);
            timerFd = -1;
        }
    }

    poll.userdata = this;
    poll.watch_new = &Impl::watchNew;
    poll.watch_update = &Impl::watchUpdate;
    poll.watch_get_events = &Impl::watchGetEvents;
    poll.watch_free = &Impl::watchFree;
    poll.timeout_new = &Impl::timeoutNew;
    poll.timeout_update = &Impl::timeoutUpdate;
    poll.timeout_free = &Impl::timeoutFree;
}

DnsServiceRegistration::Impl::~Impl()
{
    // Freeing the group withdraws the service (the daemon sends its goodbye packets); the
    // client then releases its watches and timeouts through our poll interface.
    if (group != nullptr)
        avahi_entry_group_free(group);
    if (client != nullptr)
        avahi_client_free(client);
    if (txt != nullptr)
        avahi_string_list_free(txt);
    watches.clear();
    timeouts.clear();
    if (timerFd >= 0)
        ::close(timerFd);
    if (epollFd >= 0)
        ::close(epollFd);
}

// ---- the poll interface ----------------------------------------------------------------

bool DnsServiceRegistration::Impl::updateFd(int fd)
{
    // Several watches may share one descriptor (D-Bus keeps a read and a write watch);
    // epoll holds the descriptor once, with the union of what the live watches want.
    uint32_t wanted = 0;
    for (const auto& w : watches)
        if (!w->dead && w->fd == fd)
            wanted |= toEpoll(w->events);

    const auto known = polledFds.find(fd);
    epoll_event ev {};
    ev.events = wanted;
    ev.data.fd = fd;
    if (wanted == 0)
    {
        // Nothing wanted: leave the descriptor out, or a lasting hang-up would wake us forever.
        if (known != polledFds.end())
        {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &ev);
            polledFds.erase(known);
        }
        return true;
    }
    if (known != polledFds.end())
    {
        if (known->second == wanted)
            return true;
        if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0)
        {
            known->second = wanted;
            return true;
        }
        if (errno != ENOENT) // the descriptor was closed and left the set by itself
            return false;
        polledFds.erase(known);
    }
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    polledFds[fd] = wanted;
    return true;
}

void DnsServiceRegistration::Impl::rearmTimer()
{
    if (timerFd < 0)
        return;
    const AvahiTimeout* first = nullptr;
    for (const auto& t : timeouts)
        if (!t->dead && t->enabled && (first == nullptr || earlier(t->when, first->when)))
            first = t.get();

    itimerspec spec {};
    if (first != nullptr)
    {
        spec.it_value.tv_sec = first->when.tv_sec;
        spec.it_value.tv_nsec = static_cast<long>(first->when.tv_usec) * 1000;
        if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0)
            spec.it_value.tv_nsec = 1; // a zero value would disarm the timer
    }
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

AvahiWatch* DnsServiceRegistration::Impl::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                                   AvahiWatchCallback callback, void* userdata)
{
    auto* impl = static_cast<Impl*>(api->userdata);
    impl->watches.push_back(std::make_unique<AvahiWatch>(
        AvahiWatch { impl, fd, events, static_cast<AvahiWatchEvent>(0), callback, userdata, false }));
    AvahiWatch* w = impl->watches.back().get();
    if (!impl->updateFd(fd))
    {
        w->dead = true;
        return nullptr;
    }
    return w;
}

void DnsServiceRegistration::Impl::watchUpdate(AvahiWatch* w, AvahiWatchEvent events)
{
    w->events = events;
    w->owner->updateFd(w->fd);
}

AvahiWatchEvent DnsServiceRegistration::Impl::watchGetEvents(AvahiWatch* w)
{
    return w->happened;
}

void DnsServiceRegistration::Impl::watchFree(AvahiWatch* w)
{
    w->dead = true;
    w->owner->updateFd(w->fd);
}

AvahiTimeout* DnsServiceRegistration::Impl::timeoutNew(const AvahiPoll* api, const timeval* tv,
                                                       AvahiTimeoutCallback callback, void* userdata)
{
    auto* impl = static_cast<Impl*>(api->userdata);
    impl->timeouts.push_back(std::make_unique<AvahiTimeout>(
        AvahiTimeout { impl, tv != nullptr, tv != nullptr ? *tv : timeval {}, callback, userdata, false }));
    AvahiTimeout* t = impl->timeouts.back().get();
    impl->rearmTimer();
    return t;
}

void DnsServiceRegistration::Impl::timeoutUpdate(AvahiTimeout* t, const timeval* tv)
{
    t->enabled = tv != nullptr;
    if (tv != nullptr)
        t->when = *tv;
    t->owner->rearmTimer();
}

void DnsServiceRegistration::Impl::timeoutFree(AvahiTimeout* t)
{
    t->dead = true;
    t->owner->rearmTimer();
}

void DnsServiceRegistration::Impl::dispatch()
{
    epoll_event ready[16];
    const int count = ::epoll_wait(epollFd, ready, 16, 0);
    for (int i = 0; i < count; ++i)
    {
        const int fd = ready[i].data.fd;
        if (fd == timerFd)
        {
            uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t got = ::read(timerFd, &expirations, sizeof expirations);
            continue;
        }
        const AvahiWatchEvent happened = fromEpoll(ready[i].events);
        // Callbacks may add watches (the vector grows) or free them (marked dead): index anew
        // each time and only visit the watches that existed when the event arrived.
        const size_t existing = watches.size();
        for (size_t j = 0; j < existing; ++j)
        {
            AvahiWatch* w = watches[j].get();
            if (w->dead || w->fd != fd)
                continue;
            const auto mask = static_cast<AvahiWatchEvent>(
                happened & (w->events | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
            if (mask == 0)
                continue;
            w->happened = mask;
            w->callback(w, fd, mask, w->userdata);
            w->happened = static_cast<AvahiWatchEvent>(0);
        }
    }

    // Timeouts are due by the wall clock, as the poll interface defines them; a timeout is
    // disabled before its callback runs, which may enable it again.
    for (int round = 0; round < kTimeoutsPerDispatch; ++round)
    {
        timeval now {};
        ::gettimeofday(&now, nullptr);
        AvahiTimeout* due = nullptr;
        for (const auto& t : timeouts)
            if (!t->dead && t->enabled && !earlier(now, t->when) && (due == nullptr || earlier(t->when, due->when)))
                due = t.get();
        if (due == nullptr)
            break;
        due->enabled = false;
        due->callback(due, due->userdata);
    }
    collectGarbage();
    rearmTimer();
}

void DnsServiceRegistration::Impl::collectGarbage()
{
    std::erase_if(watches, [](const std::unique_ptr<AvahiWatch>& w) { return w->dead; });
    std::erase_if(timeouts, [](const std::unique_ptr<AvahiTimeout>& t) { return t->dead; });
}

// ---- the registration ---------------------------------------------------------------------

int DnsServiceRegistration::Impl::addService()
{
    int result = AVAHI_OK;
    for (int attempt = 0; attempt <= kLocalRenames; ++attempt)
    {
        result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                      nullptr, nullptr, port, txt);
        if (result != AVAHI_ERR_COLLISION)
            break;
        rename(); // another registration with this daemon holds the name
    }
    if (result < 0)
        return result;
    result = avahi_entry_group_commit(group);
    if (result < 0)
        return result;
    serviceAdded = true;
    return AVAHI_OK;
}

void DnsServiceRegistration::Impl::rename()
{
    char* next = avahi_alternative_service_name(name.c_str());
    if (next != nullptr)
    {
        name = next;
        avahi_free(next);
    }
}

void DnsServiceRegistration::Impl::onClientState(AvahiClientState state)
{
    switch (state)
    {
    case AVAHI_CLIENT_S_RUNNING:
        // The daemon settled its host name again: publish anew what a host-name change withdrew.
        if (group != nullptr && !serviceAdded)
            addService();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is changing; the service's records name the old one.
        if (group != nullptr && serviceAdded)
        {
            avahi_entry_group_reset(group);
            serviceAdded = false;
        }
        break;
    case AVAHI_CLIENT_FAILURE:
    case AVAHI_CLIENT_CONNECTING:
        // The daemon went away: the registration ended with it, as a DNS-SD registration does.
        break;
    }
}

void DnsServiceRegistration::Impl::onGroupState(AvahiEntryGroupState state)
{
    if (state != AVAHI_ENTRY_GROUP_COLLISION)
        return;
    // Another host on the network uses this name: take the next alternative and publish again.
    rename();
    avahi_entry_group_reset(group);
    serviceAdded = false;
    addService();
}

void DnsServiceRegistration::Impl::clientCallback(AvahiClient*, AvahiClientState state, void* userdata)
{
    static_cast<Impl*>(userdata)->onClientState(state);
}

void DnsServiceRegistration::Impl::groupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata)
{
    static_cast<Impl*>(userdata)->onGroupState(state);
}

// ---- public interface ---------------------------------------------------------------------

DnsServiceRegistration::DnsServiceRegistration(std::unique_ptr<Impl> implIn) : impl(std::move(implIn)) {}

DnsServiceRegistration::~DnsServiceRegistration() = default;

std::unique_ptr<DnsServiceRegistration> DnsServiceRegistration::create(const std::string& name,
                                                                       const std::string& type, uint16_t port,
                                                                       const std::string& txtRecord, int& errorCode)
{
    auto impl = std::make_unique<Impl>();
    if (impl->epollFd < 0 || impl->timerFd < 0)
    {
        errorCode = AVAHI_ERR_FAILURE;
        return nullptr;
    }
    impl->name = name;
    impl->type = type;
    impl->port = port;
    if (avahi_string_list_parse(txtRecord.data(), txtRecord.size(), &impl->txt) < 0)
    {
        errorCode = AVAHI_ERR_INVALID_RECORD;
        return nullptr;
    }

    int error = AVAHI_OK;
    impl->client = avahi_client_new(&impl->poll, static_cast<AvahiClientFlags>(0), &Impl::clientCallback,
                                    impl.get(), &error);
    if (impl->client == nullptr)
    {
        errorCode = error;
        return nullptr;
    }
    impl->group = avahi_entry_group_new(impl->client, &Impl::groupCallback, impl.get());
    if (impl->group == nullptr)
    {
        errorCode = avahi_client_errno(impl->client);
        return nullptr;
    }
    const int added = impl->addService();
    if (added < 0)
    {
        errorCode = added;
        return nullptr;
    }
    impl->collectGarbage();
    errorCode = AVAHI_OK;
    return std::unique_ptr<DnsServiceRegistration>(new DnsServiceRegistration(std::move(impl)));
}

int DnsServiceRegistration::socketDescriptor() const
{
    return impl->epollFd;
}

void DnsServiceRegistration::processResult()
{
    impl->dispatch();
}

std::string DnsServiceRegistration::advertisedHostName() const
{
    // The client keeps the name it asked for until the daemon's name changes.
    if (impl->client == nullptr || avahi_client_get_state(impl->client) != AVAHI_CLIENT_S_RUNNING)
        return {};
    const char* name = avahi_client_get_host_name_fqdn(impl->client);
    return name != nullptr ? std::string(name) : std::string();
}
