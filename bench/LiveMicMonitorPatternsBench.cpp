// live-mic-monitor-patterns: the Live Mic monitor as hosts call it, in simulated time
// (tests/support/CallPatternPlay.h). A ring written as the engine writes it (a 997 Hz tone
// at -6 dBFS in 20 ms packets, each stamped when it falls due) is played by the monitor
// source at host rates of 88.2, 96 and 192 kHz in each call pattern of
// tests/support/HostCallPattern.h: 512-frame calls, random sizes of 1 to 4096 frames with
// runs of one-frame calls, 1024-frame cycles mostly split into two to four calls, and
// 1024-frame cycles one in fifty split once. A cycle starts up to --late us (150 unless
// told) late on the host's clock (a thread that woke late); the calls of a split cycle
// follow each other at once. --host-offset runs the host's clock that much fast against the
// steady clock of the stamps and the monitor, --offset the writer's audio clock. The
// reference is the same run's 48 kHz host in 512-frame calls. Every case runs over --seeds
// seeds (4 unless told).
//
// Per case, measured from 1 s on, the mean over the seeds and the worst seed's: wow and
// flutter RMS and peak (ppm, 0.5-200 Hz) and their ratio to the reference's, the worst
// 100 ms THD+N from 1 s and from 15 s on against the reference's, and over the whole run
// splices, underruns and trims; then the learnt clock difference's error from 5 s on, and
// the largest step of the speed from one call to the next from 1 s on, in ppm; then how
// many 100 ms windows from 1 s on (each the mean over the seeds) lie more than 3 dB above
// the reference's same window and above -100 dB (with --trace, also when each starts).
// Each case ends with whether it meets the target: wow RMS and peak at most max(2 x,
// +0.5 ppm) the reference's, no splice or underrun beyond the reference's, and no window
// beyond.
//
//   live-mic-monitor-patterns [--seconds S] [--offset PPM] [--host-offset PPM] [--late US] [--trace 1] [--seeds N] [--jobs N] [--rates R,R,...]

#include "CallPatternPlay.h"
#include "ToneAnalysis.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{
struct Case
{
    double rate = 48000.0;
    qvtest::CallPattern pattern = qvtest::CallPattern::plain;
    // Figures.
    double wowRms = 0.0, wowPeak = 0.0;
    double worstThdN = -400.0;      // from 1 s
    double worstThdNLate = -400.0;  // from 15 s
    uint64_t splices = 0, underruns = 0, trims = 0;
    double leastDifference = 0.0, mostDifference = 0.0; // ppm, from 5 s
    double largestSpeedStep = 0.0;                       // ppm, from 1 s
    bool failed = false;
    // With --trace: per half second, the learnt clock difference, the level's share and the
    // speed (ppm), the splices so far, the standard errors of the host's and the writer's
    // periods (ppm), and the worst THD+N of every 2 s.
    std::vector<std::array<double, 7>> series;
    std::vector<double> secondThdN;
    std::vector<double> windowThdN; // from 1 s on
    unsigned seed = 46;
};

double seconds = 35.0;
double offset = 0.0;
double lateUs = 150.0;
double hostOffset = 0.0;
int trace = 0;
int seeds = 4;

void run(Case& c, const juce::File& folder)
{
    qvtest::CallPatternPlay play;
    play.rate = c.rate;
    play.pattern = c.pattern;
    play.seed = c.seed;
    play.seconds = seconds;
    play.lateUs = lateUs;
    play.offset = offset;
    play.hostOffset = hostOffset;
    double lastSpeed = 0.0;
    uint64_t lastFrames = 0;
    play.beforeCall = [&](const LiveMicMonitorSource& source, uint64_t frames, int n) {
        const double speed = source.readerSpeed();
        if (frames >= static_cast<uint64_t>(c.rate) && lastSpeed > 0.0)
            c.largestSpeedStep = std::max(c.largestSpeedStep, std::abs(speed / lastSpeed - 1.0) * 1e6);
        lastSpeed = speed;
        // The figures as the call before this one left them.
        const auto half = static_cast<uint64_t>(c.rate / (trace > 1 ? 20 : 2));
        if (trace && frames / half != lastFrames / half)
            c.series.push_back({ static_cast<double>(frames) / c.rate, source.clockEstimate().clockDifference() * 1e6,
                                 source.levelShare() * 1e6, (speed - 1.0) * 1e6, static_cast<double>(source.spliceCount()),
                                 source.clockEstimate().hostPeriodError() * 1e6, source.clockEstimate().writerPeriodError() * 1e6 });
        lastFrames = frames;
        (void) n;
    };
    play.play(folder.getChildFile("LiveMicRingBuffer"));
    if (! play.mapped)
    {
        std::fprintf(stderr, "the monitor did not map the ring\n");
        c.failed = true;
        return;
    }
    c.splices = play.splices;
    c.underruns = play.underruns;
    c.trims = play.trims;
    c.leastDifference = play.leastDifferenceError;
    c.mostDifference = play.mostDifferenceError;
    const double hz = play.toneHz();
    const auto f = qvtest::measureSteadiness(play.outFrom(1.0), c.rate, hz);
    c.wowRms = f.wowRmsPpm;
    c.wowPeak = f.wowPeakPpm;
    c.worstThdN = f.worstThdNDb;
    c.windowThdN = f.windowThdNDb;
    c.worstThdNLate = qvtest::measureSteadiness(play.outFrom(15.0), c.rate, hz).worstThdNDb;
    const auto& out = play.out;
    if (trace)
        for (double s = 0.0; s + 2.0 <= seconds; s += 2.0)
            c.secondThdN.push_back(qvtest::measureSteadiness(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(s * c.rate),
                                                                                out.begin() + static_cast<std::ptrdiff_t>((s + 2.0) * c.rate)),
                                                             c.rate, hz)
                                       .worstThdNDb);
}

/** A case's figures over its seeds: the mean of each (the worst THD+N windows window by
    window), and the worst seed's. */
struct Summary
{
    double rate = 48000.0;
    qvtest::CallPattern pattern = qvtest::CallPattern::plain;
    double wowRms = 0.0, wowPeak = 0.0, worstThdN = 0.0, worstThdNLate = 0.0;
    double worstWowRms = 0.0, worstWowPeak = 0.0, worstOfThdN = -400.0;
    double splices = 0.0, underruns = 0.0, trims = 0.0;
    double leastDifference = 0.0, mostDifference = 0.0, largestSpeedStep = 0.0;
    std::vector<double> windowThdN; // from 1 s, each window's mean over the seeds
    bool failed = false;
};

Summary summarise(const std::vector<const Case*>& runs)
{
    Summary s;
    s.rate = runs.front()->rate;
    s.pattern = runs.front()->pattern;
    const auto n = static_cast<double>(runs.size());
    for (const auto* c : runs)
    {
        s.wowRms += c->wowRms / n;
        s.wowPeak += c->wowPeak / n;
        s.worstThdN += c->worstThdN / n;
        s.worstThdNLate += c->worstThdNLate / n;
        s.worstWowRms = std::max(s.worstWowRms, c->wowRms);
        s.worstWowPeak = std::max(s.worstWowPeak, c->wowPeak);
        s.worstOfThdN = std::max(s.worstOfThdN, c->worstThdN);
        s.splices += static_cast<double>(c->splices) / n;
        s.underruns += static_cast<double>(c->underruns) / n;
        s.trims += static_cast<double>(c->trims) / n;
        s.leastDifference = std::min(s.leastDifference, c->leastDifference);
        s.mostDifference = std::max(s.mostDifference, c->mostDifference);
        s.largestSpeedStep = std::max(s.largestSpeedStep, c->largestSpeedStep);
        s.failed = s.failed || c->failed;
        if (s.windowThdN.empty())
            s.windowThdN.assign(c->windowThdN.size(), 0.0);
        for (size_t k = 0; k < s.windowThdN.size() && k < c->windowThdN.size(); ++k)
            s.windowThdN[k] += c->windowThdN[k] / n;
    }
    return s;
}

/** Whether window k of a case (from 1 s on) lies more than 3 dB above the reference's and above -100 dB. */
bool windowBeyond(const Summary& s, const Summary& reference, size_t k)
{
    const double bound = k < reference.windowThdN.size() ? reference.windowThdN[k] + 3.0 : -100.0;
    return s.windowThdN[k] > std::max(bound, -100.0);
}

/** The windows from 1 s on that lie more than 3 dB above the reference's and above -100 dB. */
int windowsBeyond(const Summary& s, const Summary& reference)
{
    int beyond = 0;
    for (size_t k = 0; k < s.windowThdN.size(); ++k)
        beyond += windowBeyond(s, reference, k) ? 1 : 0;
    return beyond;
}

bool meetsTarget(const Summary& c, const Summary& reference)
{
    const auto within = [](double figure, double ref) { return figure <= std::max(2.0 * ref, ref + 0.5); };
    return within(c.wowRms, reference.wowRms) && within(c.wowPeak, reference.wowPeak) && c.splices <= reference.splices
           && c.underruns <= reference.underruns && windowsBeyond(c, reference) == 0 && ! c.failed;
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int jobs = 4;
    std::vector<double> rates { 88200.0, 96000.0, 192000.0 };
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::max(std::atof(argv[i + 1]), 16.0);
        else if (a == "--offset")
            offset = std::atof(argv[i + 1]) * 1.0e-6;
        else if (a == "--host-offset")
            hostOffset = std::atof(argv[i + 1]) * 1.0e-6;
        else if (a == "--late")
            lateUs = std::max(std::atof(argv[i + 1]), 0.0);
        else if (a == "--seeds")
            seeds = std::clamp(std::atoi(argv[i + 1]), 1, 100);
        else if (a == "--trace")
            trace = std::atoi(argv[i + 1]);
        else if (a == "--jobs")
            jobs = std::clamp(std::atoi(argv[i + 1]), 1, 16);
        else if (a == "--rates")
        {
            rates.clear();
            for (const auto& r : juce::StringArray::fromTokens(argv[i + 1], ",", ""))
                rates.push_back(r.getDoubleValue());
        }
        else
        {
            std::fprintf(stderr, "usage: live-mic-monitor-patterns [--seconds S] [--offset PPM] [--host-offset PPM] [--late US] [--trace 1] [--seeds N] [--jobs N] [--rates R,R,...]\n");
            return 2;
        }
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qv-patterns-" + juce::Uuid().toDashedString());
    ::mkdir(folder.getFullPathName().toRawUTF8(), 0700);

    std::vector<std::pair<double, qvtest::CallPattern>> kinds { { 48000.0, qvtest::CallPattern::plain } };
    for (const double rate : rates)
        for (const auto pattern : { qvtest::CallPattern::plain, qvtest::CallPattern::random, qvtest::CallPattern::mostlySplit,
                                    qvtest::CallPattern::splitOneInFifty })
            kinds.emplace_back(rate, pattern);
    std::vector<Case> cases;
    for (const auto& [rate, pattern] : kinds)
        for (int k = 0; k < seeds; ++k)
        {
            Case c;
            c.rate = rate;
            c.pattern = pattern;
            c.seed = static_cast<unsigned>(46 + k);
            cases.push_back(c);
        }
    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j)
        workers.emplace_back([&, j] {
            const auto own = folder.getChildFile("ring" + juce::String(j));
            ::mkdir(own.getFullPathName().toRawUTF8(), 0700);
            for (size_t k; (k = next.fetch_add(1)) < cases.size();)
                run(cases[k], own);
        });
    for (auto& w : workers)
        w.join();
    folder.deleteRecursively();

    std::vector<Summary> summaries;
    for (size_t k = 0; k < kinds.size(); ++k)
    {
        std::vector<const Case*> runs;
        for (int j = 0; j < seeds; ++j)
            runs.push_back(&cases[k * static_cast<size_t>(seeds) + static_cast<size_t>(j)]);
        summaries.push_back(summarise(runs));
    }
    const auto& ref = summaries.front();
    std::printf("live-mic-monitor-patterns: %.0f s of a 997 Hz tone in simulated time, the writer %+.0f ppm, cycles up to %.0f us late; "
                "figures from 1 s on, the mean over %d seeds (the worst seed's), ratios to the reference (48 kHz, 512-frame calls)\n",
                seconds, offset * 1e6, lateUs, seeds);
    std::printf("%-7s %-15s %22s %23s %24s %9s %5s %5s %5s %18s %8s %6s  %s\n", "rate", "calls", "W&F RMS ppm (x)", "peak ppm (x)",
                "worst THD+N dB (vs ref)", "from 15 s", "splc", "undr", "trim", "learnt error, 5 s on", "step ppm", "beyond", "target");
    int failures = 0;
    for (const auto& c : summaries)
    {
        const bool isRef = &c == &ref;
        const bool ok = isRef || meetsTarget(c, ref);
        failures += ok ? 0 : 1;
        const auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
        std::printf("%-7.0f %-15s %5.2f (%5.2f) %5.1fx %6.2f (%6.2f) %5.1fx %6.1f (%6.1f) %+5.1f %9.1f %5.1f %5.1f %5.1f %7.1f .. %+6.1f %8.2f %6d  %s\n",
                    c.rate, qvtest::callPatternName(c.pattern), c.wowRms, c.worstWowRms, ratio(c.wowRms, ref.wowRms), c.wowPeak,
                    c.worstWowPeak, ratio(c.wowPeak, ref.wowPeak), c.worstThdN, c.worstOfThdN, c.worstThdN - ref.worstThdN,
                    c.worstThdNLate, c.splices, c.underruns, c.trims, c.leastDifference, c.mostDifference, c.largestSpeedStep,
                    isRef ? 0 : windowsBeyond(c, ref), isRef ? "reference" : ok ? "met" : "MISSED");
    }
    if (trace)
        for (const auto& c : summaries)
        {
            // Where each case's windows beyond lie: the seconds they start at, their mean THD+N and the reference's.
            if (&c == &ref || windowsBeyond(c, ref) == 0)
                continue;
            std::printf("%.0f Hz, %s, windows beyond:", c.rate, qvtest::callPatternName(c.pattern));
            for (size_t k = 0; k < c.windowThdN.size(); ++k)
                if (windowBeyond(c, ref, k))
                    std::printf(" %.1f s %.0f (%.0f)", 1.0 + 0.1 * static_cast<double>(k), c.windowThdN[k],
                                k < ref.windowThdN.size() ? ref.windowThdN[k] : 0.0);
            std::printf("\n");
        }
    if (trace)
        for (const auto& c : cases)
        {
            std::printf("%.0f Hz, %s, seed %u: wow %.2f ppm RMS, %.2f peak, worst THD+N %.1f dB, %llu splices:\n", c.rate,
                        qvtest::callPatternName(c.pattern), c.seed, c.wowRms, c.wowPeak, c.worstThdN, static_cast<unsigned long long>(c.splices));
            for (const auto& r : c.series)
                if (r[0] <= (trace > 1 ? 6.0 : 16.0))
                    std::printf("    %5.2f s: learnt %+9.2f level %+7.2f speed %+9.2f splices %.0f errors %.2f %.2f\n", r[0], r[1], r[2],
                                r[3], r[4], r[5], r[6]);
            std::printf("    worst THD+N per 2 s:");
            for (const double d : c.secondThdN)
                std::printf(" %.0f", d);
            std::printf("\n    THD+N of the first 100 ms windows from 1 s:");
            for (size_t k = 0; k < c.windowThdN.size() && k < 20; ++k)
                std::printf(" %.0f", c.windowThdN[k]);
            std::printf("\n");
        }
    std::printf("%d of %zu cases miss the target\n", failures, summaries.size() - 1);
    return 0;
}
