// Quorvin.vst3 in our host with takes in its recordings folder whose metadata claims or holds
// far more than any recorder writes: a cue chunk claiming 4 GiB in a small file, one holding
// 64 MiB of cue points, a LIST chunk holding 48 MiB of text. Each, as the newest take, loads
// by itself and is refused: the host keeps processing, the take never sounds, the process
// needs no more memory than it did for an ordinary take, and the plug-in unloads.

#include "NoDisplay.h"
#include "PluginHost.h"
#include "TestRun.h"
#include "TimelinePlugin.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <thread>

using namespace qvtest;

namespace
{
constexpr int rate = 48000;
constexpr int block = 512;

/** The process's peak address space and peak resident size, in KiB. */
struct Memory
{
    int64_t peakKiB = -1;
    int64_t residentPeakKiB = -1;
};

Memory memoryNow()
{
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmPeak:", 0) == 0)
            m.peakKiB = std::atoll(line.c_str() + 7);
        else if (line.rfind("VmHWM:", 0) == 0)
            m.residentPeakKiB = std::atoll(line.c_str() + 6);
    }
    return m;
}

/** 16-bit mono audio of `seconds` at one level. */
std::string levelAudio(double level, int seconds)
{
    const auto value = static_cast<int16_t>(std::lround(level * 32767.0));
    std::string data(static_cast<size_t>(rate * seconds) * 2, '\0');
    for (size_t i = 0; i < data.size(); i += 2)
        std::memcpy(&data[i], &value, 2);
    return data;
}

double heardLevel(double level)
{
    return std::round(level * 32767.0) / 32768.0;
}

/** Writes the take's WAV file (its audio, then a metadata chunk of `id` whose content is
    written by `content` in pieces, never held whole) and its sidecar. */
void writeTake(const juce::File& folder, const juce::String& name, double level, const char* chunkId, uint32_t declared,
               int64_t contentBytes, const std::function<void(std::ofstream&, int64_t)>& content)
{
    const auto format = wavChunk("fmt ", wavFormat(1, 1, rate, 16));
    const auto audio = wavChunk("data", levelAudio(level, 2));
    const auto riffBytes = static_cast<uint32_t>(std::min<int64_t>(4 + format.size() + audio.size() + 8 + contentBytes, 0xFFFFFFFF));
    std::ofstream out(folder.getChildFile(name + ".wav").getFullPathName().toStdString(), std::ios::binary);
    out.write("RIFF", 4);
    out.write(reinterpret_cast<const char*>(&riffBytes), 4);
    out << "WAVE" << format << audio;
    out.write(chunkId, 4);
    out.write(reinterpret_cast<const char*>(&declared), 4);
    content(out, contentBytes);
    out.close();
    ASSERT_TRUE(out.good());
    folder.getChildFile(name + ".json").replaceWithText("{\"takeId\": \"" + name + "\"}");
}

/** Zero bytes, a mebibyte at a time. */
void zeros(std::ofstream& out, int64_t bytes)
{
    const std::string piece(1 << 20, '\0');
    for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(piece.size()))
        out.write(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(piece.size()))));
}

struct Host : TimelinePlugin
{
    juce::AudioBuffer<float> buffer { 2, block };
    juce::MidiBuffer midi;
    int64_t blocks = 0;
    bool allFinite = true;

    Host()
        : TimelinePlugin(QV_PLUGIN_BUNDLE, rate, block,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QUORVIN_SETTINGS takeSyncPlayback=\"1\"/>")
    {
    }

    /** Processes one block of silence along the timeline; the level its middle frame carries. */
    float next()
    {
        buffer.clear();
        plugin->processBlock(buffer, midi);
        timeline.samples += block;
        ++blocks;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < block; ++i)
                allFinite = allFinite && std::isfinite(buffer.getSample(ch, i));
        // About twice real time: the take sync prefetch keeps up.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return buffer.getSample(0, block / 2);
    }

    /** Processes until `run` blocks in a row carry the level (at most `limit` blocks); false
        when the level `never` was heard first. */
    bool hears(double level, int run, int64_t limit, double never = -1.0)
    {
        int inRow = 0;
        for (int64_t i = 0; i < limit; ++i)
        {
            const float heard = next();
            if (never >= 0.0 && std::abs(heard - heardLevel(never)) < 2.0e-4)
                return false;
            inRow = std::abs(heard - level) < 2.0e-4 ? inRow + 1 : 0;
            if (inRow >= run)
                return true;
        }
        return false;
    }

    /** Processes until the plug-in's state names `id` as its take (at most `limit` blocks). */
    bool loads(const juce::String& id, int64_t limit)
    {
        for (int64_t i = 0; i < limit; ++i)
        {
            next();
            if (i % 8 == 0 && currentSettingsText(*plugin).contains("lastTakeId=\"" + id + "\""))
                return true;
        }
        return false;
    }
};
} // namespace

TEST(HostileTakes, MetadataOutOfBoundsIsRefusedWithTheMemoryOfAnOrdinaryTake)
{
    const auto home = juce::File::createTempFile("hostile-home");
    const auto folder = home.getChildFile("Music/Quorvin/Recordings");
    ASSERT_TRUE(folder.createDirectory());
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

    // An ordinary take first, as the newest: it loads by itself and plays.
    const auto emptyInfo = [](std::ofstream& out, int64_t) { out.write("INFO", 4); };
    writeTake(folder, "2026-01-10_100000_ordinary", 0.25, "LIST", 4, 4, emptyInfo);
    Host host;
    ASSERT_NE(host.plugin, nullptr);
    ASSERT_TRUE(host.loads("2026-01-10_100000_ordinary", 6000));
    ASSERT_TRUE(host.hears(heardLevel(0.25), 20, 6000));
    const auto ordinary = memoryNow();
    ASSERT_GT(ordinary.peakKiB, 0);
    ASSERT_GT(ordinary.residentPeakKiB, 0);

    struct Hostile
    {
        const char* name;
        const char* chunk;
        uint32_t declared;
        int64_t contentBytes;
        std::function<void(std::ofstream&, int64_t)> content;
    };
    const Hostile takes[] = {
        { "2026-01-11_100000_cue-claims-4-GiB", "cue ", 0xFFFFFFFF, 28, zeros },
        { "2026-01-12_100000_cue-holds-64-MiB", "cue ", 64u << 20, int64_t { 64 } << 20,
          [](std::ofstream& out, int64_t bytes) {
              // As many cue points as fit, each a point of its own.
              const auto points = static_cast<uint32_t>((bytes - 4) / 24);
              out.write(reinterpret_cast<const char*>(&points), 4);
              std::string piece;
              for (uint32_t i = 0; i < points; ++i)
              {
                  const uint32_t fields[6] = { i, i, 0x61746164 /* "data" */, 0, 0, i };
                  piece.append(reinterpret_cast<const char*>(fields), sizeof fields);
                  if (piece.size() >= (1u << 20) || i + 1 == points)
                  {
                      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                      piece.clear();
                  }
              }
              zeros(out, bytes - 4 - int64_t { 24 } * points);
          } },
        { "2026-01-13_100000_list-holds-48-MiB", "LIST", 48u << 20, int64_t { 48 } << 20,
          [](std::ofstream& out, int64_t bytes) {
              const auto text = static_cast<uint32_t>(bytes - 12);
              out.write("INFOICMT", 8);
              out.write(reinterpret_cast<const char*>(&text), 4);
              const std::string piece(1 << 20, 'x');
              for (int64_t left = text; left > 0; left -= static_cast<int64_t>(piece.size()))
                  out.write(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(piece.size()))));
          } },
    };
    for (const auto& take : takes)
    {
        SCOPED_TRACE(take.name);
        writeTake(folder, take.name, 0.5, take.chunk, take.declared, take.contentBytes, take.content);
        // Being the newest, it loads by itself while the host keeps processing; refused, it
        // never sounds, and take sync falls silent.
        ASSERT_TRUE(host.loads(take.name, 6000));
        EXPECT_TRUE(host.hears(0.0, 100, 6000, 0.5));
        const auto now = memoryNow();
        // Generous bounds against the ordinary take's figures: threads and the framework
        // may take some more, but never the megabytes the metadata claims or holds.
        EXPECT_LE(now.peakKiB, ordinary.peakKiB + 256 * 1024);
        EXPECT_LE(now.residentPeakKiB, ordinary.residentPeakKiB + 32 * 1024);
        std::cout << take.name << ": peak " << now.peakKiB << " KiB (ordinary " << ordinary.peakKiB << "), resident peak "
                  << now.residentPeakKiB << " KiB (ordinary " << ordinary.residentPeakKiB << ")\n";
    }
    EXPECT_TRUE(host.allFinite);

    // An ordinary take stored after them loads and plays: the plug-in still serves its host.
    writeTake(folder, "2026-01-14_100000_ordinary-again", 0.25, "LIST", 4, 4, emptyInfo);
    EXPECT_TRUE(host.loads("2026-01-14_100000_ordinary-again", 6000));
    EXPECT_TRUE(host.hears(heardLevel(0.25), 20, 6000));

    host.plugin->releaseResources();
    host.plugin.reset();  // unloading returns
    home.deleteRecursively();
}

int main(int argc, char** argv)
{
    detachFromDisplays();
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return qvtest::runTests();
}
