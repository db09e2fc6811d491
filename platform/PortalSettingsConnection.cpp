/*
 * Follows three desktop appearance settings over the session bus and hands them to callbacks as on
 * or off. run() connects and queues a greeting, two signal subscriptions and one read per key,
 * then serves libdbus from a poll loop on the calling thread. Answers to the reads arrive in
 * replied() and later changes in filter(); both go through applyValue() to report(). The
 * pendingReads and readDone arrays track each key's progress, and once all are done checkSettled()
 * makes its single announcement. libdbus keeps raw pointers to the Loop as callback data, so the
 * destructor detaches everything before the Loop goes.
 */
#include "PortalSettingsConnection.h"

#include "BusConnector.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvplatform
{
namespace
{
const char* const portalService = "org.freedesktop.portal.Desktop";
const char* const portalPath = "/org/freedesktop/portal/desktop";
const char* const settingsInterface = "org.freedesktop.portal.Settings";
const char* const appearanceNamespace = "org.freedesktop.appearance";

/** The keys read, in the order they are asked for, with the number that switches each on. */
struct Key
{
    const char* name;
    PortalKey key;
    uint32_t onValue;
};
// The position in this array is also the index into pendingReads and readDone, which take their
// size from it.
const std::array<Key, 3> keys { { { "color-scheme", PortalKey::colorScheme, 1 },
                                  { "contrast", PortalKey::contrast, 1 },
                                  { "reduced-motion", PortalKey::reducedMotion, 1 } } };

/** The unsigned number inside a variant (one level of nesting allowed); false for any other type. */
bool variantNumber(DBusMessageIter* iter, uint32_t& value)
{
    // Each pass opens one variant. A number wrapped twice is found on the second pass: the first
    // finds a variant inside and moves the caller's iterator to it. A third level ends the loop
    // with false.
    for (int depth = 0; depth < 2 && dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_VARIANT; ++depth)
    {
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        const int type = dbus_message_iter_get_arg_type(&inner);
        if (type == DBUS_TYPE_UINT32)
        {
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(&inner, &v);
            value = v;
            return true;
        }
        if (type == DBUS_TYPE_INT32)
        {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&inner, &v);
            // A cast would turn a negative number into a large unsigned one, so it is refused here
            // and value stays untouched.
            if (v < 0)
                return false;
            value = static_cast<uint32_t>(v);
            return true;
        }
        *iter = inner;
    }
    return false;
}

// Returns a pointer into the static array, so it stays valid; nullptr means a key of the namespace
// that is not followed.
const Key* keyNamed(const char* name)
{
    for (const auto& key : keys)
        if (std::strcmp(key.name, name) == 0)
            return &key;
    return nullptr;
}

using Clock = std::chrono::steady_clock;
} // namespace

/** The libdbus connection and the poll loop that drives it. */
struct PortalSettingsConnection::Loop
{
    // stop and events are kept by reference, so both must outlive the Loop.
    Loop(int wake, const std::atomic<bool>& stopFlag, Handlers& events) : wakeFd(wake), stop(stopFlag), handlers(events) {}

    ~Loop()
    {
        for (auto*& pending : pendingReads)
        {
            if (pending != nullptr)
            {
                // A cancelled call no longer runs its notify function, which would otherwise reach
                // replied() with a pointer to a destroyed Loop. The unref then gives up the
                // reference held in pendingReads.
                dbus_pending_call_cancel(pending);
                dbus_pending_call_unref(pending);
                pending = nullptr;
            }
        }
        if (connection != nullptr)
        {
            dbus_connection_remove_filter(connection, &Loop::filter, this);
            // Only a private connection may be closed by its user, and libdbus wants it
            // disconnected before the last reference goes. removeWatch() and removeTimeout() can
            // still run here, which works because the vectors are destroyed after this body.
            dbus_connection_close(connection);
            // Closing drops the watches and timeouts; unset the functions before they go.
            dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
            dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
            dbus_connection_unref(connection);
        }
    }

    /** Connects, asks for the keys and follows the portal until stopped or disconnected;
        false when there was no bus to talk to. */
    bool run()
    {
        // connect() may already have reported values, and even settled, by the time
        // connected(true) is called; listeners must not rely on connected coming first. When it
        // fails, connected is not called at all.
        if (! connect())
            return false;
        if (handlers.connected)
            handlers.connected(true);
        // Stop, disconnect and a failed poll() all end the loop the same way, so connected(true)
        // is followed by connected(false).
        loop();
        if (handlers.connected)
            handlers.connected(false);
        return true;
    }

    // libdbus gives only an interval, so the moment a timeout falls due is kept here, on the
    // steady clock that wall-clock changes do not move.
    struct Timer
    {
        DBusTimeout* timeout;
        Clock::time_point due;
    };

    // Only polled, to interrupt the wait; the stop flag is what ends the loop.
    int wakeFd;
    const std::atomic<bool>& stop;
    Handlers& handlers;
    bool settledReported = false;
    DBusConnection* connection = nullptr;
    // Both lists hold pointers owned by libdbus, valid until it calls the matching remove
    // function.
    std::vector<DBusWatch*> watches;
    std::vector<Timer> timers;
    // Non-null exactly while a read of that key is awaiting its reply; the slot owns one reference
    // to the call.
    std::array<DBusPendingCall*, keys.size()> pendingReads {};
    // Set once and not cleared by a later re-read, since it only serves the first settling.
    std::array<bool, keys.size()> readDone {};

    bool connect()
    {
        const std::string address = sessionBusAddress();
        // With no address the run ends before any handler is called: no values and no settled.
        if (address.empty())
            return false;
        // libdbus writes with MSG_NOSIGNAL; the host's own SIGPIPE disposition stays as it is.
        dbus_connection_set_change_sigpipe(FALSE);
        // libdbus's connect blocks, on the connector's thread; this one waits for it only
        // until stopped, and a bus that takes longer than a portal may to answer counts as
        // no preference meanwhile.
        connection = BusConnector::instance().open(address, wakeFd, stop, portalReplyTimeoutMs, [this] { settleWithoutBus(); });
        // settleWithoutBus() may have run during the wait, so the keys can already stand reported
        // as off.
        if (connection == nullptr)
            return false;
        // Keeps libdbus from ending the whole host process when the bus goes; loop() notices the
        // disconnect instead.
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        // From here on a failure just returns: the connection is in the member, and the destructor
        // closes it. Installing the functions also passes the watches and timeouts that already
        // exist to the add functions.
        if (! dbus_connection_set_watch_functions(connection, &Loop::addWatch, &Loop::removeWatch,
                                                  &Loop::toggleWatch, this, nullptr)
            || ! dbus_connection_set_timeout_functions(connection, &Loop::addTimeout, &Loop::removeTimeout,
                                                       &Loop::toggleTimeout, this, nullptr)
            || ! dbus_connection_add_filter(connection, &Loop::filter, this, nullptr))
            return false;

        // Everything is queued at once; the bus handles it in order once it has authenticated
        // us: the registration, the signal subscription, then the reads, so no change made
        // after a read was answered is missed.
        if (! callBus("Hello", nullptr))
            return false;
        // The arg0 condition has the bus deliver changes of the appearance namespace only, so
        // other settings do not wake this thread.
        const std::string rule = std::string("type='signal',sender='") + portalService + "',interface='" + settingsInterface
                                 + "',member='SettingChanged',path='" + portalPath + "',arg0='" + appearanceNamespace + "'";
        // A portal that starts (or starts again) later is read when its name gets an owner.
        const std::string owners = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" + DBUS_INTERFACE_DBUS
                                   + "',member='NameOwnerChanged',path='" + DBUS_PATH_DBUS + "',arg0='" + portalService + "'";
        if (! callBus("AddMatch", rule.c_str()) || ! callBus("AddMatch", owners.c_str()))
            return false;
        for (size_t i = 0; i < keys.size(); ++i)
            askForKey(i);
        // askForKey() marks a key done when its read cannot be sent but does not check for
        // settling. If that happened to all of them, no reply would ever come to do it, so it is
        // checked once here.
        checkSettled();
        return true;
    }

    // Sends a call to the bus itself. True means the message was queued, not that the bus accepted
    // it.
    bool callBus(const char* method, const char* argument)
    {
        DBusMessage* message = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
        if (message == nullptr)
            return false;
        bool ok = argument == nullptr || dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
        if (ok)
        {
            // No answer is wanted, so nothing has to track or time out this call.
            dbus_message_set_no_reply(message, TRUE);
            ok = dbus_connection_send(connection, message, nullptr);
        }
        // The connection takes its own reference when it queues a message, so ours is dropped on
        // success and failure alike.
        dbus_message_unref(message);
        return ok;
    }

    void askForKey(size_t index)
    {
        DBusMessage* message = dbus_message_new_method_call(portalService, portalPath, settingsInterface, "ReadOne");
        const char* space = appearanceNamespace;
        const char* key = keys[index].name;
        DBusPendingCall* pending = nullptr;
        // The send can return true and still leave pending null when the connection is already
        // disconnected, hence the last test.
        if (message != nullptr
            && dbus_message_append_args(message, DBUS_TYPE_STRING, &space, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)
            && dbus_connection_send_with_reply(connection, message, &pending, portalReplyTimeoutMs) && pending != nullptr)
        {
            // Stored before the notify function is set, because replied() finds its key by
            // comparing this pointer.
            pendingReads[index] = pending;
            // The reply (or libdbus's own no-reply error at the timeout) comes through dispatch.
            dbus_pending_call_set_notify(pending, &Loop::replied, this, nullptr);
        }
        else
        {
            readDone[index] = true;
            report(keys[index].key, false);
        }
        if (message != nullptr)
            dbus_message_unref(message);
    }

    /** Asks again for every key not being asked for now (a portal that came later). */
    void readAgain()
    {
        // A busy slot is skipped: overwriting it would lose the reference to the running call, and
        // replied() could no longer match its answer.
        for (size_t i = 0; i < keys.size(); ++i)
            if (pendingReads[i] == nullptr)
                askForKey(i);
    }

    static void replied(DBusPendingCall* pending, void* data)
    {
        auto* self = static_cast<Loop*>(data);
        for (size_t i = 0; i < keys.size(); ++i)
        {
            if (self->pendingReads[i] != pending)
                continue;
            // Stealing hands the reply over to us, so it is unreferenced below.
            DBusMessage* reply = dbus_pending_call_steal_reply(pending);
            bool applied = false;
            if (reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
            {
                DBusMessageIter iter;
                if (dbus_message_iter_init(reply, &iter))
                {
                    // Counts as applied even when the value has the wrong type, since applyValue()
                    // then reports off itself; a second report would be redundant.
                    self->applyValue(keys[i], &iter);
                    applied = true;
                }
            }
            // An error (no portal, no such key, no answer in time) is no preference.
            if (! applied)
                self->report(keys[i].key, false);
            if (reply != nullptr)
                dbus_message_unref(reply);
            dbus_pending_call_unref(pending);
            // An empty slot lets readAgain() ask for this key again later.
            self->pendingReads[i] = nullptr;
            self->readDone[i] = true;
            self->checkSettled();
            return;
        }
    }

    /** The keys not read yet count as no preference, as though they had timed out. */
    void settleWithoutBus()
    {
        // Used while the connect is still under way. If the connection is made after all, the
        // reads go out as usual and their answers correct these values through the value handler,
        // but settled is not repeated.
        for (size_t i = 0; i < keys.size(); ++i)
        {
            if (readDone[i])
                continue;
            readDone[i] = true;
            report(keys[i].key, false);
        }
        checkSettled();
    }

    void checkSettled()
    {
        // The flag is raised before the handler is called and stays up, so the replies of a later
        // readAgain() do not announce settling again.
        if (! settledReported && std::all_of(readDone.begin(), readDone.end(), [](bool done) { return done; }))
        {
            settledReported = true;
            if (handlers.settled)
                handlers.settled();
        }
    }

    void report(PortalKey key, bool on)
    {
        // Calling an empty std::function throws, so each handler is tested first and may be left
        // unset.
        if (handlers.value)
            handlers.value(key, on);
    }

    /** A key's value from a variant: on exactly when it is the key's "on" number. */
    void applyValue(const Key& key, DBusMessageIter* variant)
    {
        uint32_t value = 0;
        // For color-scheme, 1 reports on, while 0, 2 or a value that is not a number reports off.
        report(key.key, variantNumber(variant, value) && value == key.onValue);
    }

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data)
    {
        if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
        {
            const char* name = nullptr;
            const char* oldOwner = nullptr;
            const char* newOwner = nullptr;
            // An empty new owner means the portal went away; the last reported values then stand.
            // Only a name that gained an owner leads to new reads. The strings belong to the
            // message and are not kept.
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING, &newOwner,
                                      DBUS_TYPE_INVALID)
                && std::strcmp(name, portalService) == 0 && newOwner[0] != 0)
                static_cast<Loop*>(data)->readAgain();
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // Messages that are not ours go on to libdbus's other handling.
        if (! dbus_message_is_signal(message, settingsInterface, "SettingChanged") || ! dbus_message_has_path(message, portalPath))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessageIter iter;
        const char* space = nullptr;
        const char* key = nullptr;
        // The signal carries namespace, key and value, in that order. Each argument's type is
        // checked before it is fetched, because get_basic writes whatever type is there; a signal
        // of another shape is dropped.
        if (! dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
            return DBUS_HANDLER_RESULT_HANDLED;
        dbus_message_iter_get_basic(&iter, &space);
        if (! dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
            return DBUS_HANDLER_RESULT_HANDLED;
        dbus_message_iter_get_basic(&iter, &key);
        if (std::strcmp(space, appearanceNamespace) != 0 || ! dbus_message_iter_next(&iter))
            return DBUS_HANDLER_RESULT_HANDLED;
        // A key that is not followed is ignored rather than reported as off.
        if (const Key* known = keyNamed(key))
            static_cast<Loop*>(data)->applyValue(*known, &iter);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    static dbus_bool_t addWatch(DBusWatch* watch, void* data)
    {
        static_cast<Loop*>(data)->watches.push_back(watch);
        return TRUE;
    }

    static void removeWatch(DBusWatch* watch, void* data)
    {
        auto& list = static_cast<Loop*>(data)->watches;
        list.erase(std::remove(list.begin(), list.end(), watch), list.end());
    }

    static void toggleWatch(DBusWatch*, void*) {}  // the loop reads each watch's state before it polls

    static dbus_bool_t addTimeout(DBusTimeout* timeout, void* data)
    {
        // A timeout of 500 ms added now falls due 500 ms from now; loop() compares this moment
        // with the clock on each round.
        const auto due = Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        static_cast<Loop*>(data)->timers.push_back({ timeout, due });
        return TRUE;
    }

    static void removeTimeout(DBusTimeout* timeout, void* data)
    {
        auto& list = static_cast<Loop*>(data)->timers;
        list.erase(std::remove_if(list.begin(), list.end(), [timeout](const Timer& t) { return t.timeout == timeout; }), list.end());
    }

    static void toggleTimeout(DBusTimeout* timeout, void* data)
    {
        // libdbus toggles a timeout when it is switched on or off or its interval changed, so the
        // full interval starts anew.
        for (auto& t : static_cast<Loop*>(data)->timers)
            if (t.timeout == timeout)
                t.due = Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
    }

    // Compares pointers without following them, so it can be asked about a watch that libdbus has
    // already freed.
    bool hasWatch(DBusWatch* watch) const { return std::find(watches.begin(), watches.end(), watch) != watches.end(); }

    void loop()
    {
        std::vector<pollfd> fds;
        std::vector<DBusWatch*> polled;
        while (! stop.load())
        {
            // The wake descriptor takes slot 0, so fds[i] belongs to polled[i - 1] for every i
            // from 1.
            fds.assign(1, pollfd { wakeFd, POLLIN, 0 });
            polled.clear();
            for (auto* watch : watches)
            {
                // Polling a disabled watch, such as a write watch with nothing to send, could make
                // poll() return at once every time.
                if (! dbus_watch_get_enabled(watch))
                    continue;
                const unsigned flags = dbus_watch_get_flags(watch);
                short events = 0;
                if ((flags & DBUS_WATCH_READABLE) != 0)
                    events |= POLLIN;
                if ((flags & DBUS_WATCH_WRITABLE) != 0)
                    events |= POLLOUT;
                fds.push_back(pollfd { dbus_watch_get_unix_fd(watch), events, 0 });
                polled.push_back(watch);
            }

            // With no enabled timer this stays -1, and poll() waits until a descriptor is ready.
            int waitMs = -1;
            const auto now = Clock::now();
            for (const auto& t : timers)
            {
                if (! dbus_timeout_get_enabled(t.timeout))
                    continue;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
                // The cast cuts off part milliseconds, so one is added to avoid waking early: 12.7
                // ms left gives 12, then 13. A timer overdue by 5 ms gives -4, clamped to 0, so
                // poll() returns at once. The upper limit keeps the value well inside int; a
                // longer timer is simply worked out again after a minute.
                const int ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
                waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
            }

            const int ready = ::poll(fds.data(), fds.size(), waitMs);
            // An interrupting signal is no error: no descriptor is marked ready, and the round
            // goes on to the timers.
            if (ready < 0 && errno != EINTR)
                return;
            if (stop.load())
                return;

            for (size_t i = 1; i < fds.size(); ++i)
            {
                // Handling one watch may remove others.
                if (fds[i].revents == 0 || ! hasWatch(polled[i - 1]))
                    continue;
                unsigned condition = 0;
                if ((fds[i].revents & POLLIN) != 0)
                    condition |= DBUS_WATCH_READABLE;
                if ((fds[i].revents & POLLOUT) != 0)
                    condition |= DBUS_WATCH_WRITABLE;
                // poll() reports errors and hang-ups even though they were not asked for, and
                // libdbus needs them to notice a lost bus.
                if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0)
                    condition |= DBUS_WATCH_ERROR;
                if ((fds[i].revents & POLLHUP) != 0)
                    condition |= DBUS_WATCH_HANGUP;
                // This moves bytes between the socket and libdbus's queues; the messages reach
                // replied() and filter() in the dispatch below.
                dbus_watch_handle(polled[i - 1], condition);
            }

            const auto after = Clock::now();
            // Handling a timeout can add or remove timers, which would break a loop running over
            // the vector itself, so the due ones are collected first.
            std::vector<DBusTimeout*> due;
            for (const auto& t : timers)
                if (dbus_timeout_get_enabled(t.timeout) && t.due <= after)
                    due.push_back(t.timeout);
            for (auto* timeout : due)
            {
                // Looked up again because handling an earlier timeout may have removed this one.
                const auto found = std::find_if(timers.begin(), timers.end(), [timeout](const Timer& t) { return t.timeout == timeout; });
                if (found == timers.end())
                    continue;
                // libdbus timeouts repeat until removed, so the next moment is set. It comes
                // before the call, after which found may no longer be valid.
                found->due = after + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
                dbus_timeout_handle(timeout);
            }

            // Each call handles one message. The queue must be emptied before the next poll(),
            // which sees only the socket and would sleep on messages already read.
            while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS)
            {
            }
            // Tested after dispatching, so what arrived before the disconnect is still delivered.
            if (! dbus_connection_get_is_connected(connection))
                return;
        }
    }
};

// The Loop refers to the handlers member, not the parameter. That member is declared before loop,
// so it is built first and destroyed last.
PortalSettingsConnection::PortalSettingsConnection(int wakeFd, const std::atomic<bool>& stop, Handlers events)
    : handlers(std::move(events)), loop(std::make_unique<Loop>(wakeFd, stop, handlers))
{
}

// Defined here because unique_ptr needs the complete Loop type to delete it.
PortalSettingsConnection::~PortalSettingsConnection() = default;

bool PortalSettingsConnection::run()
{
    return loop->run();
}

std::string sessionBusAddress()
{
    // A variable that is set but empty counts as unset.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != 0)
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return {};
    const std::string socketPath = std::string(runtime) + "/bus";
    struct stat info = {};
    // A missing path, or one that is not a socket, means no bus.
    if (::stat(socketPath.c_str(), &info) != 0 || ! S_ISSOCK(info.st_mode))
        return {};
    // A D-Bus address allows only some characters unescaped: /run/user/1000/bus stays as it is,
    // while a space would become %20.
    char* escaped = dbus_address_escape_value(socketPath.c_str());
    if (escaped == nullptr)
        return {};
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}
} // namespace qvplatform
