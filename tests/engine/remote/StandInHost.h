/*
 * Replaces the session operations with a small state machine: create() leads to "gathering" or
 * "invitation", answer() to "connecting" or "approval", approve() to "connected" or back to
 * "idle", and close() to "idle". Where no operation makes the step, such as from "gathering" to
 * "invitation", the test makes it with setState(). One mutex guards the state and the logs, so the
 * test can read them while another thread calls the operations. The helpers whose names end in
 * Locked build the documents and rely on their caller holding it. eventually() lets a test wait
 * for such a thread's effect.
 */
#pragma once

// A Remote Session host without a peer connection, for driving the coordinator: its
// session moves through the host's states when the test says so, and it records every
// operation the coordinator calls.

#include "livemic/LiveMicReceiver.h"
#include "remote/RemoteSessionHost.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class StandInHost : public RemoteSessionHost
{
public:
    // The overridden operations use none of the base's arguments, so a folder that need not exist,
    // an empty callback and an empty file are enough.
    explicit StandInHost(LiveMicReceiver& receiver)
        : RemoteSessionHost(receiver, "/nonexistent", {}, juce::File())
    {
    }

    ~StandInHost() override = default;

    // ---- what the test arranges -------------------------------------------------
    /** create() publishes the invitation at once (otherwise the session stays "gathering"). */
    bool inviteAtOnce = true;
    /** The singer's hello follows an accepted answer at once ("approval"). */
    bool helloOnAnswer = true;
    /** create() or answer() fails with this sentence when set. */
    std::string createError;
    // Checked before the state, so it wins over the error for a wrong state.
    std::string answerError;

    // close() locks the mutex itself and std::mutex is not recursive, so it must run before the
    // guard is taken. Its entry in the log is cleared with the rest. The session counter goes on,
    // so the next session does not take the previous one's id.
    void reset()
    {
        close();
        std::lock_guard<std::mutex> guard(mutex);
        inviteAtOnce = true;
        helloOnAnswer = true;
        createError.clear();
        answerError.clear();
        log.clear();
        answerLog.clear();
    }

    // Accepts any text, checks no transition and leaves no entry in the log.
    void setState(const std::string& newState)
    {
        std::lock_guard<std::mutex> guard(mutex);
        state = newState;
        changed.notify_all();
    }

    // ---- what the test reads ---------------------------------------------------------
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return log;
    }

    std::vector<nlohmann::json> answers()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return answerLog;
    }

    std::string currentState()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return state;
    }

    // Gives the document in any state, also while status() leaves it out.
    nlohmann::json invitation()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return invitationLocked();
    }

    // ---- the host's operations ----------------------------------------------------
    nlohmann::json create(const std::string& desktopId, const std::string& name, bool useStun) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Logged before the failure check, so a refused call is recorded too, for example as
        // "create d Studio stun".
        log.push_back("create " + desktopId + " " + name + (useStun ? " stun" : " local"));
        if (!createError.empty())
            throw std::runtime_error(createError);
        ++sessions;
        // Always 32 characters: 31 zeros and the counter's last digit. The eleventh session
        // therefore has the first one's id again.
        sessionId = std::string(31, '0') + std::to_string(sessions % 10);
        this->name = name;
        state = inviteAtOnce ? "invitation" : "gathering";
        return statusLocked();
    }

    nlohmann::json answer(const nlohmann::json& document) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back("answer");
        // The document is kept even when the call then throws, so answers() also shows the
        // rejected ones.
        answerLog.push_back(document);
        if (!answerError.empty())
            throw std::runtime_error(answerError);
        // An invitation can be answered once: the first success moves the state on, and a second
        // answer throws.
        if (state != "invitation")
            throw std::runtime_error("Invitation expired, already used or belongs to another session.");
        phoneName = document.value("name", std::string("Singer"));
        securityCode = "0123-4567-89ab";
        state = helloOnAnswer ? "approval" : "connecting";
        return statusLocked();
    }

    nlohmann::json approve(bool approved) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back(approved ? "approve true" : "approve false");
        if (state != "approval")
            throw std::runtime_error("No pending approval.");
        // A refusal goes straight to "idle", so the document returned has only "ok" and "state".
        state = approved ? "connected" : "idle";
        return statusLocked();
    }

    nlohmann::json status() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return statusLocked();
    }

    // No time limits here: the state changes only through the operations and setState().
    void tick(bool) override {}

    void close() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back("close");
        state = "idle";
    }

private:
    // Must not lock, because its callers already hold the mutex and a second lock would hang.
    nlohmann::json invitationLocked() const
    {
        return { { "app", "QuorvinRemote" }, { "v", 1 },           { "type", "offer" },
                 { "sessionId", sessionId }, { "desktopId", "d" }, { "name", name },
                 { "expiresAtMs", 1 },       { "sdp", "v=0 stand-in offer" } };
    }

    nlohmann::json statusLocked() const
    {
        if (state == "idle")
            return { { "ok", true }, { "state", "idle" } };
        nlohmann::json doc = { { "ok", true },
                               { "state", state },
                               { "error", "" },
                               { "sessionId", sessionId },
                               { "phoneName", phoneName },
                               { "securityCode", securityCode },
                               { "approved", state == "connected" },
                               { "receivingBytes", 0 },
                               { "takeBytes", 0 },
                               { "expiresAtMs", 1 },
                               { "cueFeedback", nullptr },
                               { "music", { { "state", "idle" } } } };
        // Present in this state only, so a caller that polls status() sees it appear once
        // gathering is over.
        if (state == "invitation")
            doc["invitation"] = invitationLocked();
        return doc;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string state = "idle";
    std::string sessionId;
    std::string name;
    std::string phoneName;
    std::string securityCode;
    int sessions = 0;
    std::vector<std::string> log;
    std::vector<nlohmann::json> answerLog;
};

/** Waits until the predicate holds; false after the limit (a guard against hangs, not a timing test). */
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tried before the deadline is looked at, so it runs at least once even with
    // a limit of zero.
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
