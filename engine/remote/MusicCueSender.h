#pragma once

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/**
    The engine's half of the music cue. One thread follows the most recently enabled
    plug-in cue block (QVCU, see MusicCueIPC.h) in the cue folder, converts its audio to
    48 kHz stereo, encodes 20 ms Opus packets, wraps each in an RTP packet with an
    absolute-capture-time header extension (id 1) and hands it with its "cue_timing"
    message to the send function. While no block is active it hands over one
    {"streaming": false, "type": "cue_status"} message (with an empty packet) per idle
    period.
*/
class MusicCueSender
{
public:
    /** (RTP packet bytes, empty for a message without audio; JSON message) -> true when sent.
        Called on the sender's thread. */
    using SendFunction = std::function<bool(const std::vector<std::uint8_t>& packet, const nlohmann::json& message)>;

    static constexpr std::uint32_t kSsrc = 0x51564355;
    static constexpr int kPayloadType = 111;
    static constexpr int kSampleRate = 48000;
    static constexpr int kFrameSize = 960; // 20 ms at 48 kHz
    static constexpr int kBitrate = 224000;
    static constexpr int kComplexity = 8;
    static constexpr int kMaxOpusBytes = 1276;
    static constexpr int kRtpHeaderBytes = 28;

    /** Stores both and starts the sender's thread. */
    MusicCueSender(SendFunction send, juce::File cueFolder);

    /** Stops and joins the thread; no call of the send function follows. */
    ~MusicCueSender();

    MusicCueSender(const MusicCueSender&) = delete;
    MusicCueSender& operator=(const MusicCueSender&) = delete;

    /** A copy of the status object: {"route", "state"} while off, and while a block is
        followed also "droppedBlocks", "isPlaying", "rtpTimestamp" and "source";
        "state" is "off", "waiting" or "streaming". Any thread. */
    nlohmann::json status() const;

private:
    void run();
    void setStatus(nlohmann::json value);

    SendFunction send;
    juce::File cueFolder;
    std::atomic<bool> stopRequested{false};
    mutable std::mutex statusMutex;
    nlohmann::json statusJson;
    std::thread thread;
};
