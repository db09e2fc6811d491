/*
 * Checks which session documents validateDescription accepts and with which error it refuses the
 * others, and then the contents of an invitation and the form of the security code. The table
 * kCases drives most of it: each entry builds a document, usually by changing one thing in an
 * acceptable answer through the small text and JSON helpers, and names the expected result. The
 * parameterised test turns that result into no exception, a JSON library exception or a
 * runtime_error with an exact message. Several entries break a rule while still containing the
 * text a plain search would look for, so both the order of the rules and the place where text
 * stands matter.
 */
#include "remote/RemoteSessionDocuments.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>

namespace
{

using nlohmann::json;

// An answer in the form a phone's WebRTC stack writes it: a receive-only Opus section and the
// data section, both bundled.
const std::string kAnswerSdp = "v=0\r\n"
                               "o=- 4006379473 4006379473 IN IP4 0.0.0.0\r\n"
                               "s=-\r\n"
                               "t=0 0\r\n"
                               "a=group:BUNDLE quorvin-music application0\r\n"
                               "m=audio 59287 UDP/TLS/RTP/SAVPF 111\r\n"
                               "c=IN IP4 192.168.77.2\r\n"
                               "a=recvonly\r\n"
                               "a=mid:quorvin-music\r\n"
                               "a=rtcp-mux\r\n"
                               "a=rtpmap:111 opus/48000/2\r\n"
                               "a=candidate:1 1 udp 2130706431 192.168.77.2 59287 typ host\r\n"
                               "a=ice-ufrag:e3Uh\r\n"
                               "a=ice-pwd:6neU0LjnucLr4O9eI810aL\r\n"
                               "a=fingerprint:sha-256 C7:AD:39:02:6D:62:DD:5D:43:65:71:FA:34:24:DE:1D:52:89:00:BB:5F:E3\r\n"
                               "a=setup:active\r\n"
                               "m=application 59287 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                               "c=IN IP4 192.168.77.2\r\n"
                               "a=mid:application0\r\n"
                               "a=sctp-port:5000\r\n"
                               "a=max-message-size:65536\r\n"
                               "a=ice-ufrag:e3Uh\r\n"
                               "a=ice-pwd:6neU0LjnucLr4O9eI810aL\r\n"
                               "a=fingerprint:sha-256 C7:AD:39:02:6D:62:DD:5D:43:65:71:FA:34:24:DE:1D:52:89:00:BB:5F:E3\r\n"
                               "a=setup:active\r\n";

// Has a single section, with each ICE and fingerprint line present once, so taking out or moving
// one line changes that fact for the whole text. The cases about where text stands start from this
// one.
const std::string kDataOnlySdp = "v=0\r\n"
                                 "o=- 1 1 IN IP4 0.0.0.0\r\n"
                                 "s=-\r\n"
                                 "t=0 0\r\n"
                                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                 "a=ice-ufrag:abcd\r\n"
                                 "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
                                 "a=fingerprint:sha-256 AA:BB\r\n"
                                 "a=sctp-port:5000\r\n";

// Changes only the first occurrence. If `from` is not found, the running test fails and the text
// comes back unchanged, so a case cannot quietly stop testing its change when the base text is
// edited.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Removes each occurrence with its line ending. This matters for kAnswerSdp, which carries the
// user fragment and the fingerprint in both the audio and the data section. The search is not tied
// to the start of a line, so it would also cut the end of a longer line such as "a=x:" followed by
// the same text. Unlike replaced(), it reports nothing when the line is not there.
std::string withoutLine(const std::string& text, const std::string& line)
{
    std::string out = text;
    for (auto at = out.find(line + "\r\n"); at != std::string::npos; at = out.find(line + "\r\n"))
        out.erase(at, line.size() + 2);
    return out;
}

/** Pads a description with harmless attribute lines to exactly `size` bytes. */
std::string paddedTo(std::string sdp, std::size_t size)
{
    // A padding line costs 6 bytes besides its fill ("a=x:" and the line ending), so lines are
    // added while at least 8 bytes are left. With 210 bytes to go, the fill is min(204, 200) =
    // 200, the line takes 206, and the last 4 bytes become "zzzz" without a line ending. `size`
    // must not be below the length of `sdp`, since the unsigned subtraction after the loop would
    // wrap.
    while (sdp.size() + 8 <= size)
    {
        const std::size_t fill = std::min<std::size_t>(size - sdp.size() - 6, 200);
        sdp += "a=x:" + std::string(fill, 'p') + "\r\n";
    }
    sdp += std::string(size - sdp.size(), 'z');
    return sdp;
}

// The base that meets every rule for an answer, with a session id of 32 hex digits. The helpers
// below change one member of it, so a refusal can be put down to that member.
json answerDocument(const std::string& sdp = kAnswerSdp)
{
    return {{"app", "QuorvinRemote"}, {"v", 1}, {"type", "answer"}, {"sessionId", "0123456789abcdef0123456789abcdef"},
            {"name", "Singer"}, {"sdp", sdp}};
}

// The four values between Accepted and LibraryError all arrive as runtime_error and differ only in
// their message. LibraryError stands for an exception from the JSON library itself.
enum class Outcome
{
    Accepted,
    InvalidFile,
    Unsafe,
    OnlySendOnly,
    OnlyStereoOpus,
    LibraryError
};

// `document` is a function so that it runs inside the test: replaced() reports through EXPECT_NE,
// which should count against the case that called it and not run while the table is being
// initialised. `expectedType` is kept apart from the document's own "type" so that the two can
// disagree.
struct Case
{
    const char* name;
    std::function<json()> document;
    const char* expectedType;
    Outcome outcome;
};

// gtest prints a parameter it has no printer for as its bytes, pointers among them, and the
// test list (so ctest's entry names) carries what it prints: a case prints as its name.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// The four refusal texts are compared with the thrown message in full, so a change of wording in
// the validator must be made here too.
std::string outcomeText(Outcome o)
{
    switch (o)
    {
        case Outcome::Accepted: return "accepted";
        case Outcome::InvalidFile: return "Invalid Remote Session file.";
        case Outcome::Unsafe: return "Unsupported or unsafe Remote Session description.";
        case Outcome::OnlySendOnly: return "Only send-only producer music is supported";
        case Outcome::OnlyStereoOpus: return "Only stereo Opus is supported";
        case Outcome::LibraryError: return "library error";
    }
    return "";
}

// Overwrites a member that exists and adds one that does not: "v" replaces the version, while
// "extra" becomes a seventh member.
json withMember(const std::string& key, const json& value)
{
    json doc = answerDocument();
    doc[key] = value;
    return doc;
}

json withoutMember(const std::string& key)
{
    json doc = answerDocument();
    doc.erase(key);
    return doc;
}

// Acceptable by itself, with the same direction, payload type and codec as the first audio
// section, so the refusal comes from there being two of them.
const std::string kSecondAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                                 "a=recvonly\r\n"
                                 "a=mid:second\r\n"
                                 "a=rtpmap:111 opus/48000/2\r\n";

// Limits are tested from both sides: session ids of 31 and 37 characters are refused while 32 (the
// base) and 36 pass, and an sdp of 48000 bytes passes while 48001 does not. Text that lacks
// something altogether gives Unsafe. The later entries keep the expected text somewhere else, for
// example "a=x:opus/48000/2" beside a mono mapping, and so get the more specific messages about
// sections and codecs.
const Case kCases[] = {
    {"a phone's answer", [] { return answerDocument(); }, "answer", Outcome::Accepted},
    {"an answer without audio", [] { return answerDocument(kDataOnlySdp); }, "answer", Outcome::Accepted},
    {"our offer with a send-only music section",
     [] {
         // The allowed direction depends on the type: this same text is accepted as an offer and
         // refused as an answer further down.
         json doc = answerDocument(replaced(kAnswerSdp, "a=recvonly", "a=sendonly"));
         doc["type"] = "offer";
         return doc;
     },
     "offer", Outcome::Accepted},
    {"session id of 36 characters with dashes", [] { return withMember("sessionId", "01234567-89ab-cdef-0123-456789abcdef"); }, "answer", Outcome::Accepted},
    {"session id in upper case", [] { return withMember("sessionId", "0123456789ABCDEF0123456789ABCDEF"); }, "answer", Outcome::Accepted},
    {"other members are ignored", [] { return withMember("extra", json::array({1, 2})); }, "answer", Outcome::Accepted},

    {"another app", [] { return withMember("app", "QuorvinRemote2"); }, "answer", Outcome::InvalidFile},
    {"no app", [] { return withoutMember("app"); }, "answer", Outcome::InvalidFile},
    {"app not a string", [] { return withMember("app", 7); }, "answer", Outcome::InvalidFile},
    {"version 2", [] { return withMember("v", 2); }, "answer", Outcome::InvalidFile},
    {"no version", [] { return withoutMember("v"); }, "answer", Outcome::InvalidFile},
    {"version as text", [] { return withMember("v", "1"); }, "answer", Outcome::InvalidFile},
    {"an answer read as an offer", [] { return answerDocument(); }, "offer", Outcome::InvalidFile},
    {"session id of 31 digits", [] { return withMember("sessionId", "0123456789abcdef0123456789abcde"); }, "answer", Outcome::InvalidFile},
    {"session id of 37 characters", [] { return withMember("sessionId", "01234567-89ab-cdef-0123-456789abcdef0"); }, "answer", Outcome::InvalidFile},
    {"session id with a letter past f", [] { return withMember("sessionId", "0123456789abcdef0123456789abcdeg"); }, "answer", Outcome::InvalidFile},
    {"no session id", [] { return withoutMember("sessionId"); }, "answer", Outcome::InvalidFile},

    {"no sdp", [] { return withoutMember("sdp"); }, "answer", Outcome::LibraryError},
    {"sdp not a string", [] { return withMember("sdp", 42); }, "answer", Outcome::LibraryError},
    {"a document that is not an object", [] { return json::array({answerDocument()}); }, "answer", Outcome::LibraryError},

    {"sdp of 13 bytes", [] { return answerDocument("m=application"); }, "answer", Outcome::Unsafe},
    {"sdp of 48001 bytes", [] { return answerDocument(paddedTo(kAnswerSdp, 48001)); }, "answer", Outcome::Unsafe},
    {"sdp of exactly 48000 bytes", [] { return answerDocument(paddedTo(kAnswerSdp, 48000)); }, "answer", Outcome::Accepted},
    {"relayed candidate",
     [] { return answerDocument(replaced(kAnswerSdp, "typ host", "typ relay raddr 0.0.0.0 rport 9")); }, "answer", Outcome::Unsafe},
    {"a video section", [] { return answerDocument(kAnswerSdp + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"); }, "answer", Outcome::Unsafe},
    {"no sha-256 fingerprint",
     [] { return answerDocument(withoutLine(kAnswerSdp, "a=fingerprint:sha-256 C7:AD:39:02:6D:62:DD:5D:43:65:71:FA:34:24:DE:1D:52:89:00:BB:5F:E3")); },
     "answer", Outcome::Unsafe},
    {"no ICE user fragment",
     [] { return answerDocument(withoutLine(kAnswerSdp, "a=ice-ufrag:e3Uh")); }, "answer", Outcome::Unsafe},
    {"no data section", [] { return answerDocument(replaced(kAnswerSdp, "m=application ", "m=text ")); }, "answer", Outcome::Unsafe},
    {"audio without stereo Opus",
     [] { return answerDocument(replaced(kAnswerSdp, "opus/48000/2", "opus/48000/1")); }, "answer", Outcome::Unsafe},
    {"an answer whose audio is send-only",
     [] { return answerDocument(replaced(kAnswerSdp, "a=recvonly", "a=sendonly")); }, "answer", Outcome::Unsafe},

    // The parser ends the text at a NUL and skips the rest of a line after a bare CR: what
    // stands past either never takes effect, so it cannot meet a rule.
    {"fingerprint and user fragment only past a NUL",
     [] {
         // The NUL is added as a one-character string because a "\0" inside a literal would end it
         // when it is converted to std::string. The lines behind it are still part of the sdp
         // value, so a search through all its bytes would find them.
         std::string sdp = withoutLine(withoutLine(kDataOnlySdp, "a=ice-ufrag:abcd"), "a=fingerprint:sha-256 AA:BB");
         return answerDocument(sdp + std::string(1, '\0') + "a=ice-ufrag:abcd\r\na=fingerprint:sha-256 AA:BB\r\n");
     },
     "answer", Outcome::Unsafe},
    {"fingerprint only after a bare CR",
     [] {
         // The line ending after the port is replaced by a single CR, which leaves the fingerprint
         // on the sctp-port line as far as the parser is concerned.
         std::string sdp = withoutLine(kDataOnlySdp, "a=fingerprint:sha-256 AA:BB");
         return answerDocument(replaced(sdp, "a=sctp-port:5000\r\n", "a=sctp-port:5000\ra=fingerprint:sha-256 AA:BB\r\n"));
     },
     "answer", Outcome::Unsafe},
    {"an offer whose user fragment stands only after a bare CR",
     [] {
         std::string sdp = withoutLine(kDataOnlySdp, "a=ice-ufrag:abcd");
         // The document's type is set to "offer" to match the expected type. Otherwise the case
         // would stop earlier, with "Invalid Remote Session file."
         json doc = answerDocument(replaced(sdp, "a=sctp-port:5000\r\n", "a=sctp-port:5000\ra=ice-ufrag:abcd\r\n"));
         doc["type"] = "offer";
         return doc;
     },
     "offer", Outcome::Unsafe},
    {"an offer with a NUL after its last line",
     [] {
         // The same text without the NUL is accepted as an offer further down, so the NUL alone
         // causes the refusal, even with nothing after it.
         json doc = answerDocument(kDataOnlySdp + std::string(1, '\0'));
         doc["type"] = "offer";
         return doc;
     },
     "offer", Outcome::Unsafe},
    // Text the parser reads, but not as what the rules look for.
    {"the data section only on a line the parser skips",
     [] { return answerDocument(replaced(kDataOnlySdp, "m=application ", "%m=application ")); }, "answer", Outcome::Unsafe},
    {"the fingerprint only inside another attribute",
     [] {
         std::string sdp = withoutLine(kDataOnlySdp, "a=fingerprint:sha-256 AA:BB");
         // The line is an attribute named x whose value merely looks like a fingerprint. The real
         // line is removed first, as withoutLine() would also cut the end of this one.
         return answerDocument(sdp + "a=x:a=fingerprint:sha-256 AA:BB\r\n");
     },
     "answer", Outcome::Unsafe},
    {"the user fragment only inside another attribute",
     [] {
         std::string sdp = withoutLine(kDataOnlySdp, "a=ice-ufrag:abcd");
         return answerDocument(sdp + "a=x:a=ice-ufrag:abcd\r\n");
     },
     "answer", Outcome::Unsafe},
    {"a fingerprint of another hash beside the text of a SHA-256 one",
     [] {
         // The real fingerprint line stays in place but names SHA-1, and the SHA-256 text stands
         // in a line of another kind. Neither may be taken for a SHA-256 fingerprint.
         std::string sdp = replaced(kDataOnlySdp, "a=fingerprint:sha-256 AA:BB", "a=fingerprint:sha-1 AA:BB");
         return answerDocument(sdp + "s=a=fingerprint:sha-256 \r\n");
     },
     "answer", Outcome::Unsafe},
    {"a description ending in a bare CR", [] { return answerDocument(kDataOnlySdp + "a=x:y\r"); }, "answer", Outcome::Unsafe},
    {"the same data section as an offer",
     [] {
         // Counterpart to the refused offers above: the unchanged data-only text passes as an
         // offer, so those fail because of their edits and not because of the type.
         json doc = answerDocument(kDataOnlySdp);
         doc["type"] = "offer";
         return doc;
     },
     "offer", Outcome::Accepted},

    {"two audio sections", [] { return answerDocument(kAnswerSdp + kSecondAudio); }, "answer", Outcome::OnlySendOnly},
    {"an audio section whose own direction is inactive",
     [] {
         // "a=recvonly" moves to the data section, so the text still contains it, but the audio
         // section's own direction is inactive. The result is therefore the message about sections
         // and not Unsafe.
         std::string sdp = replaced(kAnswerSdp, "a=recvonly", "a=inactive");
         return answerDocument(replaced(sdp, "a=sctp-port:5000", "a=sctp-port:5000\r\na=recvonly"));
     },
     "answer", Outcome::OnlySendOnly},
    {"an audio section without direction (send and receive)",
     [] {
         // `from` includes the line ending so that no blank line is left behind. A section without
         // a direction line counts as send and receive in SDP, and the "a=recvonly" in the data
         // section must not stand in for it.
         std::string sdp = replaced(kAnswerSdp, "a=recvonly\r\n", "");
         return answerDocument(replaced(sdp, "a=sctp-port:5000", "a=sctp-port:5000\r\na=recvonly"));
     },
     "answer", Outcome::OnlySendOnly},
    {"a text section beside the data section",
     [] { return answerDocument(kDataOnlySdp + "m=text 9 RTP/AVP 98\r\n"); }, "answer", Outcome::OnlySendOnly},
    {"payload types 111 and 0",
     [] { return answerDocument(replaced(kAnswerSdp, "RTP/SAVPF 111", "RTP/SAVPF 111 0")); }, "answer", Outcome::OnlyStereoOpus},
    {"Opus on another payload type",
     [] {
         // The section line and the mapping both change to 96, so the description still agrees
         // with itself and only the number is refused.
         std::string sdp = replaced(kAnswerSdp, "RTP/SAVPF 111", "RTP/SAVPF 96");
         return answerDocument(replaced(sdp, "a=rtpmap:111 ", "a=rtpmap:96 "));
     },
     "answer", Outcome::OnlyStereoOpus},
    {"codec name in upper case",
     [] { return answerDocument(replaced(kAnswerSdp, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 OPUS/48000/2\r\na=x:opus/48000/2")); },
     "answer", Outcome::OnlyStereoOpus},
    {"mono Opus mapped to 111",
     [] { return answerDocument(replaced(kAnswerSdp, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/48000\r\na=x:opus/48000/2")); },
     "answer", Outcome::OnlyStereoOpus},
};

class ValidateDescription : public testing::TestWithParam<Case>
{
};

TEST_P(ValidateDescription, FollowsTheRulesInOrder)
{
    const Case& c = GetParam();
    const json document = c.document();
    switch (c.outcome)
    {
        case Outcome::Accepted:
            EXPECT_NO_THROW(RemoteSessionDocuments::validateDescription(document, c.expectedType));
            break;
        case Outcome::LibraryError:
            // The library's common base class is expected, so a member that is not there and one
            // of the wrong type both count.
            EXPECT_THROW(RemoteSessionDocuments::validateDescription(document, c.expectedType), nlohmann::json::exception);
            break;
        default:
            // The JSON library's exceptions derive from std::exception and not from runtime_error,
            // so without a handler of their own they would escape the last one. Here they are
            // reported along with the message that was expected.
            try
            {
                RemoteSessionDocuments::validateDescription(document, c.expectedType);
                ADD_FAILURE() << "accepted; expected: " << outcomeText(c.outcome);
            }
            catch (const nlohmann::json::exception& e)
            {
                ADD_FAILURE() << "JSON error " << e.what() << "; expected: " << outcomeText(c.outcome);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()), outcomeText(c.outcome));
            }
    }
}

// gtest allows only letters, digits and underscores in these names, so "a phone's answer" becomes
// "a_phone_s_answer". Case names must still differ after this change, because gtest refuses
// duplicates.
INSTANTIATE_TEST_SUITE_P(Documents, ValidateDescription, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(RemoteSessionDocuments, InvitationCarriesTheOfferAndItsSession)
{
    const json doc = RemoteSessionDocuments::invitation("0123456789abcdef0123456789abcdef", "desk-id", "Studio Mac",
                                                        1700000600000, kAnswerSdp);
    EXPECT_EQ(doc, json({{"app", "QuorvinRemote"},
                         {"v", 1},
                         {"type", "offer"},
                         {"sessionId", "0123456789abcdef0123456789abcdef"},
                         {"desktopId", "desk-id"},
                         {"name", "Studio Mac"},
                         {"expiresAtMs", 1700000600000},
                         {"sdp", kAnswerSdp}}));
    EXPECT_EQ(doc.size(), 8u);
    // Checked separately because JSON numbers compare by value: 1700000600000.0 would also pass
    // the comparison above.
    EXPECT_TRUE(doc["expiresAtMs"].is_number_integer());
}

TEST(RemoteSessionDocuments, SecurityCodeIsTheStartOfTheDigestOfBothDescriptions)
{
    // SHA-256("offer\nanswer") = 624184f546a5...; SHA-256("\n") = 01ba4719c80b...
    EXPECT_EQ(RemoteSessionDocuments::securityCode("offer", "answer"), "6241-84f5-46a5");
    // Empty descriptions get no special treatment: the digest is then that of the lone newline
    // that joins them. The code is the first 12 hex digits in groups of four.
    EXPECT_EQ(RemoteSessionDocuments::securityCode("", ""), "01ba-4719-c80b");
    // The offer comes first in the hashed text, so both sides must pass the two descriptions in
    // the same order to see the same code.
    EXPECT_NE(RemoteSessionDocuments::securityCode("offer", "answer"), RemoteSessionDocuments::securityCode("answer", "offer"));
    const std::regex form("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
    EXPECT_TRUE(std::regex_match(RemoteSessionDocuments::securityCode(kAnswerSdp, kDataOnlySdp), form));
}

} // namespace
