// The built Quorvin.vst3, loaded by path the way a DAW loads it: module identity,
// buses, pass-through audio and the host state. No display is needed.

#include "NoDisplay.h"
#include "PluginHost.h"
#include "TestRun.h"
#include "Vst3Module.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <fstream>

using namespace qvtest;

namespace
{
// The tests reach the bundle by two routes: Vst3Module opens it through the binary interface for
// exports, class ids and programs, and load hosts it through JUCE for buses, audio and state.
// State tests write settings text with restore or setComponentState and compare what
// currentSettingsText gives back. The takes a plug-in can list come from the process-wide HOME,
// which recordingsHolding repoints, so tests that need takes call it before load.
const juce::String bundlePath = QV_PLUGIN_BUNDLE;

// Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers have to stop on null themselves.
std::unique_ptr<juce::AudioPluginInstance> load(double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto plugin = loadPlugin(bundlePath, rate, block, error);
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
}

const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

/** The whole settings text for the given attribute list (in the order written). */
juce::String settingsWith(const juce::String& attributes)
{
    // One space, not a line break, joins the declaration and the element, since the plug-in's text
    // is compared character for character and is a single line.
    return juce::String(declaration) + " <QUORVIN_SETTINGS " + attributes + "/>";
}

// The order matters, because the comparison is on text. The editor size is absent because it is
// written only once both sides are at least 1.
const juce::String defaultAttributes = "autoLoad=\"1\" takeSyncPlayback=\"0\" appearanceMode=\"auto\" lastTakeId=\"\" "
                                       "liveMicGainDb=\"-12.0\" liveMicMuted=\"0\" liveMicMonitor=\"0\" liveMicSafe=\"1\"";

// The text goes in as given, so a test may leave out the XML declaration or use another root name.
void restore(juce::AudioPluginInstance& plugin, const juce::String& xmlText)
{
    setComponentState(plugin, wrapSettings(xmlText));
}

/** Points HOME at a new folder whose recordings folder lists takes with these ids: the
    plug-in keeps a restored take id only while its library lists that take. */
juce::File testHome;

// HOME stays changed after the calling test ends, until the next call replaces it.
void recordingsHolding(const juce::StringArray& ids)
{
    // Removes the folder of the previous call, so that at most one remains for main to delete. On
    // the first call testHome names no file and nothing is deleted.
    testHome.deleteRecursively();
    // createTempFile only picks an unused name. The directory itself comes into being with
    // createDirectory below, which also makes the missing parents.
    const auto home = testHome = juce::File::createTempFile("host-home");
    const auto folder = home.getChildFile("Music/Quorvin/Recordings");
    folder.createDirectory();
    for (int i = 0; i < ids.size(); ++i)
    {
        // Later ids get later dates: ids take-0 and take-1 become 2026-01-10_take-0 and
        // 2026-01-11_take-1. Starting at 10 keeps the day at two digits and valid for up to 22
        // ids.
        const auto base = "2026-01-" + juce::String(10 + i) + "_" + ids[i];
        // The sound file is just these four characters, with no audio in it. The take's id stands
        // in the JSON file of the same base name.
        folder.getChildFile(base + ".wav").replaceWithText("RIFF");
        // The id is pasted in unescaped, so it must not contain quotes or backslashes.
        folder.getChildFile(base + ".json").replaceWithText("{\"takeId\": \"" + ids[i] + "\"}");
    }
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
}

/** The settings text once its "lastTakeId" reads `id` (the library lists and loads takes in the background). */
juce::String settingsOnceLoaded(juce::AudioPluginInstance& plugin, const juce::String& id)
{
    // Polls for about 10 s (1000 times 10 ms). The closing quote is part of the search, so waiting
    // for take-4 is not satisfied by take-42.
    for (int i = 0; i < 1000 && ! currentSettingsText(plugin).contains("lastTakeId=\"" + id + "\""); ++i)
        juce::Thread::sleep(10);
    // After a timeout this is simply the text as it stands, so the caller's comparison fails and
    // prints it.
    return currentSettingsText(plugin);
}

std::vector<char> readFile(const std::string& path)
{
    // Opening at the end makes tellg below answer the file's size. A file that cannot be opened
    // yields an empty vector and no error, so callers that depend on content must check for it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    // Without going back to the start, the read would begin at the end of the file and leave the
    // vector full of zeros.
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}
} // namespace

TEST(PluginModule, ExportsOnlyTheEntryPointsAndCarriesTheLogo)
{
    Vst3Module module(bundlePath.toStdString());
    ASSERT_TRUE(module.isOpen()) << module.error();
    // GetPluginFactory is the entry point on every platform; ModuleEntry and ModuleExit are the
    // pair a host calls on Linux after loading and before unloading.
    for (const char* name : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_TRUE(module.hasSymbol(name)) << name;

    // The resource table is the plug-in's own: a host (or another plug-in) cannot bind to it.
    for (const char* name : { "_ZN13QuorvinAssets16getNamedResourceEPKcRi",
                              "_ZN13QuorvinAssets32getNamedResourceOriginalFilenameEPKc" })
        EXPECT_FALSE(module.hasSymbol(name)) << name;

    // The logo is compiled in as the repository's file, byte for byte.
    const auto logo = readFile(QV_LOGO_FILE);
    // std::search finds an empty sequence at once, so a logo file that could not be read would
    // pass the check below if this did not stop the test first.
    ASSERT_GT(logo.size(), 8u);
    const auto binary = readFile(bundlePath.toStdString() + "/Contents/x86_64-linux/Quorvin.so");
    const auto found = std::search(binary.begin(), binary.end(), logo.begin(), logo.end());
    EXPECT_NE(found, binary.end());
}

TEST(PluginModule, FactoryAndClassesCarryTheProductIdentity)
{
    Vst3Module module(bundlePath.toStdString());
    ASSERT_TRUE(module.isOpen()) << module.error();

    const auto factory = module.factoryInfo();
    EXPECT_EQ(factory.vendor, "Quorvin");
    EXPECT_EQ(factory.url, "");
    EXPECT_EQ(factory.email, "");
    EXPECT_EQ(factory.flags, 16);

    // The class ids as they stand in the factory: two fixed words, then the manufacturer
    // code "QvOr" and the plug-in code "Qvor".
    struct Expected
    {
        const char* cid;
        const char* category;
    };
    // Listed in the factory's order, because the loop below compares by index. The last eight
    // bytes are the two codes in ASCII: 51 76 4F 72 is "QvOr" and 51 76 6F 72 is "Qvor". The two
    // ids differ only in their second word. Hosts store the class id in a project, so a changed id
    // means saved projects no longer find the plug-in.
    const Expected expected[] = {
        { "AB CD EF 01 91 82 FA EB 51 76 4F 72 51 76 6F 72", "Audio Module Class" },
        { "AB CD EF 01 12 34 AB CD 51 76 4F 72 51 76 6F 72", "Component Controller Class" },
    };

    const auto classes = module.classes();
    // Fatal, since the loop and the interface checks after it index into this list.
    ASSERT_EQ(classes.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(expected[i].category);
        EXPECT_EQ(hex(classes[i].cid), expected[i].cid);
        EXPECT_EQ(classes[i].cardinality, 0x7FFFFFFF);
        EXPECT_EQ(classes[i].category, expected[i].category);
        EXPECT_EQ(classes[i].name, "Quorvin");
        EXPECT_EQ(classes[i].classFlags, 0u);
        EXPECT_EQ(classes[i].subCategories, "Fx");
        EXPECT_EQ(classes[i].vendor, "Quorvin");
        EXPECT_EQ(classes[i].version, "1.2.0");
        EXPECT_EQ(classes[i].sdkVersion, "VST 3.7.2");
    }

    // The framework reaches the processor of a component through its own interface id.
    const auto manufacturer = fourCC("QvOr");
    const auto plugin = fourCC("Qvor");
    EXPECT_TRUE(module.instanceAnswersInterface(classes[0].cid, classIdFromWords(0x0101ABAB, 0xABCDEF01, manufacturer, plugin)));
    // The same id with only its last word changed must be refused. This shows that the yes above
    // depends on the plug-in code and is not given to every id.
    EXPECT_FALSE(module.instanceAnswersInterface(classes[0].cid, classIdFromWords(0x0101ABAB, 0xABCDEF01, manufacturer, manufacturer)));
}

TEST(PluginModule, TheOneProgramHasAName)
{
    // A host lists the component's programs through its unit information; an entry
    // without a name shows blank there.
    Vst3Module module(bundlePath.toStdString());
    ASSERT_TRUE(module.isOpen()) << module.error();
    const auto classes = module.classes();
    // The component is found by its category, so this test does not depend on the order of the
    // classes.
    const auto component = std::find_if(classes.begin(), classes.end(),
                                        [](const Vst3ClassInfo& c) { return c.category == "Audio Module Class"; });
    ASSERT_NE(component, classes.end());
    const auto lists = module.programLists(component->cid);
    // Both size checks are fatal because the name is then read by index.
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].programs.size(), 1u);
    EXPECT_EQ(lists[0].programs[0], "Default");
}

TEST(PluginModule, BundleCarriesTheEngineWherePluginLooksForIt)
{
    const std::string helper = std::string(QV_PLUGIN_BUNDLE) + "/Contents/Helpers/Quorvin Engine.app/Contents/MacOS/Quorvin Engine";
    struct stat info = {};
    // stat follows symbolic links, so the checks below are on the file a link would lead to.
    ASSERT_EQ(::stat(helper.c_str(), &info), 0) << helper;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    // Byte-for-byte equality catches a bundle that still holds an engine from an earlier build.
    EXPECT_EQ(readFile(helper), readFile(QV_ENGINE_BINARY));
}

TEST(HostedPlugin, DescriptionBusesAndFixedAnswers)
{
    const auto found = describeBundle(bundlePath);
    ASSERT_EQ(found.size(), 1);
    // This refers to an entry held by found, which therefore has to stay alive as long as d is
    // used.
    const auto& d = *found[0];
    EXPECT_EQ(d.name, "Quorvin");
    EXPECT_EQ(d.manufacturerName, "Quorvin");
    EXPECT_EQ(d.version, "1.2.0");
    EXPECT_EQ(d.category, "Fx");
    EXPECT_FALSE(d.isInstrument);
    EXPECT_EQ(d.numInputChannels, 2);
    EXPECT_EQ(d.numOutputChannels, 2);

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Quorvin");
    EXPECT_EQ(plugin->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(plugin->acceptsMidi());
    EXPECT_FALSE(plugin->producesMidi());
    EXPECT_TRUE(plugin->hasEditor());
    // The bus counts are fatal checks because getBus answers null for an index that does not
    // exist.
    ASSERT_EQ(plugin->getBusCount(true), 1);
    ASSERT_EQ(plugin->getBusCount(false), 1);
    EXPECT_EQ(plugin->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(plugin->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(plugin->getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(plugin->getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE(plugin->getBus(true, 0)->isEnabled());
}

TEST(HostedPlugin, AcceptsMonoAndStereoLayoutsOnly)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool supported;
    };
    // The first four cases are every pairing of mono and stereo. The others put a wider set on one
    // side and then on both, so a check of only the input or only the output would be noticed.
    const Case cases[] = {
        { Set::stereo(), Set::stereo(), true },          { Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), true },            { Set::stereo(), Set::mono(), true },
        { Set::stereo(), Set::create5point1(), false },  { Set::create5point1(), Set::stereo(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(plugin->checkBusesLayoutSupported(layout), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST(HostedPlugin, PassesAudioThroughBitForBit)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        // Loaded once per rate for the largest block, then prepared and released again for each
        // size, so repeated preparation of one instance is exercised too.
        auto plugin = load(rate, 2048);
        ASSERT_NE(plugin, nullptr);
        for (const int block : { 64, 128, 256, 512, 1024, 2048 })
        {
            SCOPED_TRACE(juce::String(rate) + " Hz, " + juce::String(block) + " frames");
            plugin->prepareToPlay(rate, block);
            juce::MidiBuffer midi;
            // Rounds 0 to 3 are full blocks; rounds 4 and 5 have block / 2 + n frames. For a block
            // of 64 that is 36 and 37, so an odd length occurs as well, and neither exceeds the
            // prepared size.
            for (uint32_t n = 0; n < 6; ++n)
            {
                // The last blocks of each run are shorter than prepared, as hosts send them.
                const int frames = n < 4 ? block : block / 2 + static_cast<int>(n);
                juce::AudioBuffer<float> input(2, frames);
                // The second argument differs in every round and block size at one rate (64 to 69
                // for a block of 64, 128 to 133 for the next), so output left over from an earlier
                // round does not pass as the current one.
                fillTestSignal(input, n + static_cast<uint32_t>(block));
                // processBlock works in place, so input is kept as the untouched reference.
                juce::AudioBuffer<float> io(input);
                plugin->processBlock(io, midi);
                ASSERT_TRUE(bitIdentical(io, input, 2));
            }
            plugin->releaseResources();
        }
    }
}

TEST(HostedPlugin, ClearsOutputChannelsWithoutInput)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    // The layout is set before prepareToPlay, as JUCE requires: a bus layout may not change while
    // the processor is prepared.
    ASSERT_TRUE(plugin->setBusesLayout(layout));
    plugin->prepareToPlay(48000.0, 512);

    juce::AudioBuffer<float> input(2, 512);
    // Both channels are filled although the input is mono. Channel 1 thus enters with signal in
    // it, and the silence checked below must come from the processing and not from a buffer that
    // was already empty.
    fillTestSignal(input, 7);
    juce::AudioBuffer<float> io(input);
    juce::MidiBuffer midi;
    plugin->processBlock(io, midi);

    // Only channel 0 is compared, the one that has an input.
    EXPECT_TRUE(bitIdentical(io, input, 1));
    EXPECT_EQ(io.getMagnitude(1, 0, 512), 0.0f);
    plugin->releaseResources();
}

TEST(HostedState, FreshInstanceWritesTheDefaultSettings)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    const auto chunk = componentState(*plugin);
    const auto block = settingsBlock(chunk);
    // Nine bytes are the least a block can have: four of magic, four of length and the closing
    // zero. The reads below depend on it.
    ASSERT_GE(block.getSize(), 9u);

    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    EXPECT_EQ(std::memcmp(bytes, "VC2!", 4), 0);
    // The stored length counts the text alone, without the 8-byte header and the closing zero: 100
    // bytes of text make a block of 109 and a stored length of 100.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);
    EXPECT_EQ(settingsText(block), settingsWith(defaultAttributes));
    EXPECT_FALSE(settingsText(block).containsChar('\n'));
}

TEST(HostedState, RestoredSettingsComeBackExactly)
{
    // Written in the order and number format the plug-in itself uses, because the result is
    // compared as text.
    const juce::String saved = settingsWith("autoLoad=\"0\" takeSyncPlayback=\"1\" appearanceMode=\"dark\" lastTakeId=\"take-42\" "
                                            "liveMicGainDb=\"-20.5\" liveMicMuted=\"1\" liveMicMonitor=\"1\" liveMicSafe=\"0\" "
                                            "editorWidth=\"1200\" editorHeight=\"760\"");
    // Without a listed take of this id the plug-in would drop lastTakeId and the comparison would
    // fail.
    recordingsHolding({ "take-42" });
    auto first = load();
    ASSERT_NE(first, nullptr);
    restore(*first, saved);
    EXPECT_EQ(currentSettingsText(*first), saved);

    // A project saved with the first instance reopens the same settings in a new one.
    auto second = load();
    ASSERT_NE(second, nullptr);
    // The first instance's state is passed on whole, as a host would, without unwrapping it to
    // settings text.
    setComponentState(*second, componentState(*first));
    EXPECT_EQ(currentSettingsText(*second), saved);
}

TEST(HostedState, RestoreAppliesDefaultsClampsAndParsingRules)
{
    struct Case
    {
        const char* given;
        const char* expected;
    };
    // The right-hand side names only what must differ from the defaults; an empty one means all
    // defaults.
    const Case cases[] = {
        // Missing attributes take their defaults.
        { "", "" },
        // Gain: not finite gives -12; outside -60..+12 is clamped; others stay.
        { "liveMicGainDb=\"inf\"", "liveMicGainDb=\"-12.0\"" },
        { "liveMicGainDb=\"nan\"", "liveMicGainDb=\"-12.0\"" },
        { "liveMicGainDb=\"1e999\"", "liveMicGainDb=\"-12.0\"" },
        { "liveMicGainDb=\"-80\"", "liveMicGainDb=\"-60.0\"" },
        { "liveMicGainDb=\"20\"", "liveMicGainDb=\"12.0\"" },
        { "liveMicGainDb=\"-6.5\"", "liveMicGainDb=\"-6.5\"" },
        { "liveMicGainDb=\"loud\"", "liveMicGainDb=\"0.0\"" },
        // Appearance: trimmed and lower-cased.
        { "appearanceMode=\" Dark \"", "appearanceMode=\"dark\"" },
        { "appearanceMode=\"LIGHT\"", "appearanceMode=\"light\"" },
        { "appearanceMode=\"purple\"", "appearanceMode=\"auto\"" },
        // Booleans: true when the first non-blank character is 1, t, T, y or Y.
        { "autoLoad=\"no\"", "autoLoad=\"0\"" },
        { "autoLoad=\"false\"", "autoLoad=\"0\"" },
        { "takeSyncPlayback=\" yes\"", "takeSyncPlayback=\"1\"" },
        { "takeSyncPlayback=\"True\"", "takeSyncPlayback=\"1\"" },
        { "takeSyncPlayback=\"2\"", "takeSyncPlayback=\"0\"" },
        // Editor size: the leading integer; saved only when both are at least 1.
        { "editorWidth=\"1200px\" editorHeight=\" 760\"", "editorWidth=\"1200\" editorHeight=\"760\"" },
        { "editorWidth=\"1200\" editorHeight=\"0\"", "" },
        { "editorWidth=\"wide\" editorHeight=\"760\"", "" },
        // Attribute names are matched exactly.
        { "AUTOLOAD=\"0\"", "" },
    };
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.given);
        // One instance takes all cases in turn, so each restore must also undo the one before.
        // After the case that sets 1200 by 760, the case with height 0 expects no editor size at
        // all, not the earlier one.
        restore(*plugin, "<QUORVIN_SETTINGS " + juce::String(c.given) + "/>");
        // Start from the defaults and replace the attributes the case expects to differ.
        auto expected = juce::XmlDocument::parse("<QUORVIN_SETTINGS " + defaultAttributes + "/>");
        const auto changes = juce::XmlDocument::parse("<X " + juce::String(c.expected) + "/>");
        ASSERT_NE(expected, nullptr);
        ASSERT_NE(changes, nullptr);
        // setAttribute replaces a value where it stands and appends a new name at the end. The
        // text therefore keeps the default order, with the editor size after it, as the plug-in
        // writes it.
        for (int i = 0; i < changes->getNumAttributes(); ++i)
            expected->setAttribute(changes->getAttributeName(i), changes->getAttributeValue(i));
        // The header is left out because the declaration is put in front by hand below.
        const auto format = juce::XmlElement::TextFormat().withoutHeader().singleLine();
        EXPECT_EQ(currentSettingsText(*plugin), juce::String(declaration) + " " + expected->toString(format));
    }
}

TEST(HostedState, MalformedOrForeignStatesChangeNothing)
{
    // Every value here differs from its default, so a state that wrongly resets even one setting
    // shows up.
    const juce::String saved = settingsWith("autoLoad=\"0\" takeSyncPlayback=\"1\" appearanceMode=\"light\" lastTakeId=\"kept\" "
                                            "liveMicGainDb=\"3.0\" liveMicMuted=\"1\" liveMicMonitor=\"1\" liveMicSafe=\"0\" "
                                            "editorWidth=\"1000\" editorHeight=\"700\"");
    recordingsHolding({ "kept" });
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    restore(*plugin, saved);
    ASSERT_EQ(currentSettingsText(*plugin), saved);

    // Sets autoLoad to 1 where the saved state has 0. A damaged copy that was accepted anyway
    // would therefore change the text.
    const auto good = wrapSettings("<QUORVIN_SETTINGS autoLoad=\"1\"/>");
    juce::MemoryBlock badMagic(good);
    static_cast<char*>(badMagic.getData())[0] = 'X';
    juce::MemoryBlock zeroLength(good);
    // Bytes 4 to 7 are the little-endian length that follows the magic.
    std::memset(static_cast<char*>(zeroLength.getData()) + 4, 0, 4);
    juce::MemoryBlock negativeLength(good);
    // Four bytes of 0xFF read as -1 in a signed 32-bit length.
    std::memset(static_cast<char*>(negativeLength.getData()) + 4, 0xFF, 4);
    const auto full = wrapSettings("<QUORVIN_SETTINGS autoLoad=\"1\" liveMicGainDb=\"-3\"/>");
    // The cut falls inside the name liveMicGainDb, while the header still announces the full
    // length. The complete autoLoad="1" before it would show if the part that is left were
    // applied.
    const juce::MemoryBlock truncated(full.getData(), full.getSize() - 12);
    juce::MemoryBlock garbage(4096);
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    juce::Random random(1234);
    random.fillBitsRandomly(garbage.getData(), garbage.getSize());

    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
    };
    // The eight bytes are a header with no text behind it.
    const Case cases[] = {
        { "empty", {} },
        { "eight bytes", juce::MemoryBlock(good.getData(), 8) },
        { "another magic", badMagic },
        { "length zero", zeroLength },
        { "negative length", negativeLength },
        { "truncated text", truncated },
        { "text that is not XML", wrapSettings("QUORVIN_SETTINGS autoLoad=0") },
        { "another root", wrapSettings("<OTHER_PLUGIN autoLoad=\"1\"/>") },
        { "prefix of the root name", wrapSettings("<QUORVIN_SETTING autoLoad=\"1\"/>") },
        { "random bytes", garbage },
    };
    // Nothing is restored between cases, so once one case changes the settings the later ones fail
    // too; the first failure names the culprit.
    for (const auto& c : cases)
    {
        setComponentState(*plugin, c.bytes);
        EXPECT_EQ(currentSettingsText(*plugin), saved) << c.what;
    }

    // The root name is compared without regard to case. Without a "lastTakeId" the loaded
    // take stays (and with auto-load on, the newest take, the same one, loads anyway).
    restore(*plugin, "<quorvin_settings autoLoad=\"1\"/>");
    // Waits because auto-load works in the background. Apart from the take, every setting is back
    // at its default, the saved editor size included.
    EXPECT_EQ(settingsOnceLoaded(*plugin, "kept"),
              settingsWith(defaultAttributes.replace("lastTakeId=\"\"", "lastTakeId=\"kept\"")));
}

TEST(HostedPlugin, SeveralInstancesKeepTheirOwnStateAndAudio)
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    recordingsHolding({ "take-0", "take-1", "take-2" });
    for (int i = 0; i < 3; ++i)
    {
        plugins.push_back(load(48000.0, 256));
        ASSERT_NE(plugins.back(), nullptr);
        plugins.back()->prepareToPlay(48000.0, 256);
        restore(*plugins.back(), "<QUORVIN_SETTINGS lastTakeId=\"take-" + juce::String(i) + "\"/>");
    }
    juce::MidiBuffer midi;
    for (uint32_t n = 0; n < 20; ++n)
    {
        // The instances take turns within each round, so audio or state shared between them would
        // be overwritten by a neighbour.
        for (size_t i = 0; i < plugins.size(); ++i)
        {
            juce::AudioBuffer<float> input(2, 256);
            // The argument is unique to round and instance: round 3, instance 2 gives 32. One
            // instance's output cannot pass for another's.
            fillTestSignal(input, n * 10 + static_cast<uint32_t>(i));
            juce::AudioBuffer<float> io(input);
            plugins[i]->processBlock(io, midi);
            ASSERT_TRUE(bitIdentical(io, input, 2)) << "instance " << i;
        }
    }
    for (size_t i = 0; i < plugins.size(); ++i)
        EXPECT_TRUE(currentSettingsText(*plugins[i]).contains("lastTakeId=\"take-" + juce::String(static_cast<int>(i)) + "\""));
    // Destroys the middle instance while its neighbours live, to show that its teardown leaves
    // their settings alone.
    plugins[1].reset();
    EXPECT_TRUE(currentSettingsText(*plugins[2]).contains("lastTakeId=\"take-2\""));
    // The slot of the destroyed instance is still in the vector, as null.
    for (auto& p : plugins)
        if (p != nullptr)
            p->releaseResources();
}

int main(int argc, char** argv)
{
    // Done before JUCE starts below, so that it never sees a display.
    detachFromDisplays();
    recordingsHolding({});  // no takes of the user's reach the tests
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    // The result is kept rather than returned at once, so the temporary home is removed after
    // failed tests too.
    const int result = qvtest::runTests();
    testHome.deleteRecursively();
    return result;
}
