// In-process rules of the engine's frame: the request guard, the command line, the
// terminal QR print, identity documents and log text.

#include "pairing/DesktopIdentity.h"
#include "support/LogText.h"
#include "support/NetAddress.h"
#include "app/QuorvinApplication.h"
#include "server/QuorvinServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace
{
// Checks the engine's helpers and request guard by calling them directly, without a socket. For
// the guard tests, a fixture first points HOME at a temporary directory and then builds a server
// there; each test makes a request by hand, passes it to requestGuard and examines both the
// returned flag and the filled response. The status codes show which rule answered: 403 for the
// network, then 413 for size, 401 for identity and 409 for a missing lease. The remaining tests
// need no server and compare plain return values or, for identity documents, the bytes on disk.
class TempHome
{
public:
    TempHome()
    {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qv-unit-XXXXXX";
        path = ::mkdtemp(tmpl);
        const char* old = std::getenv("HOME");
        // getenv returns null when HOME is unset. The text is copied now because the setenv below
        // may invalidate the pointer.
        if (old != nullptr)
            saved = old;
        ::setenv("HOME", path.c_str(), 1);
    }
    ~TempHome()
    {
        // An unset HOME left this empty, and it is then removed again rather than set to an empty
        // string.
        if (saved.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", saved.c_str(), 1);
        // The error_code overload reports file system errors here instead of throwing, since an
        // exception leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;

private:
    std::string saved;
};

httplib::Request makeRequest(const std::string& method, const std::string& path, const std::string& peer,
                             std::initializer_list<std::pair<std::string, std::string>> headers = {})
{
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.remote_addr = peer;
    // The headers are a multimap, so a name given twice is kept twice, and lookups ignore letter
    // case.
    for (const auto& h : headers)
        req.headers.emplace(h.first, h.second);
    return req;
}

class GuardTest : public ::testing::Test
{
protected:
    // Must stay declared before the server: members are built in this order and destroyed in
    // reverse, so HOME is redirected before the server exists and restored only after it is gone.
    TempHome home;
    QuorvinServer server { juce::File(home.path).getChildFile("ring") };

    // True means the request may go on to its route; on false the response holds the refusal that
    // the client would get.
    std::pair<bool, httplib::Response> guard(const httplib::Request& req)
    {
        httplib::Response res;
        const bool pass = server.requestGuard(req, res);
        return { pass, res };
    }

    // Calls the handler directly, so the guard plays no part in getting the lease. A failed ASSERT
    // returns only from this helper, not from the test that called it.
    void addLease()
    {
        auto req = makeRequest("POST", "/api/v1/engine-clients/register", "127.0.0.1");
        req.body = R"({"clientId":"unit"})";
        httplib::Response res;
        server.handleEngineClient(req, res);
        ASSERT_EQ(200, res.status);
    }

    std::string id() const { return server.getIdentity().desktopId; }
    std::string token() const { return server.getIdentity().pairingToken; }
};
} // namespace

TEST_F(GuardTest, PrivateNetworkRuleComesFirst)
{
    struct Case
    {
        const char* peer;
        // Tells whether the peer gets past the network rule. The guard itself returns false in
        // both cases.
        bool pass;
    } cases[] = {
        { "127.0.0.1", true },   { "::1", true },          { "::ffff:127.0.0.1", true }, { "10.1.2.3", true },
        { "172.16.0.1", true },  { "172.31.255.255", true }, { "192.168.1.9", true },    { "169.254.3.4", true },
        { "::ffff:192.168.1.9", true }, { "172.32.0.1", false }, { "100.64.0.5", false }, { "8.8.8.8", false },
        { "127.0.0.2", false },  { "fe80::1", false },      { "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.peer);
        // 70000 is over the 65536 limit, so an accepted peer is stopped by the next rule with 413,
        // while a refused one gets 403 despite the same bad length.
        auto [pass, res] = guard(makeRequest("GET", "/api/v1/status", c.peer, { { "Content-Length", "70000" } }));
        if (c.pass)
        {
            EXPECT_FALSE(pass);
            EXPECT_EQ(413, res.status); // got past the network rule to the size rule
        }
        else
        {
            EXPECT_FALSE(pass);
            EXPECT_EQ(403, res.status);
            EXPECT_EQ("Private LAN access only", res.body);
            EXPECT_EQ("text/plain", res.get_header_value("Content-Type"));
        }
    }
}

// The limit is inclusive: 65536 passes and 65537 does not. Leading blanks, a plus sign and
// trailing letters are tolerated, but a value without digits, a negative one or one too big for 64
// bits is refused. Transfer-Encoding is refused by its presence alone, even with an empty value.
TEST_F(GuardTest, ControlRequestSize)
{
    struct Case
    {
        const char* header;
        const char* value;
        bool pass;
    } cases[] = {
        { "Content-Length", "65536", true },    { "Content-Length", "65537", false },
        { "Content-Length", "0", true },        { "Content-Length", "  12", true },
        { "Content-Length", "+12", true },      { "Content-Length", "12abc", true },
        { "Content-Length", "abc", false },     { "Content-Length", "-1", false },
        { "Content-Length", "184467440737095516160", false }, { "Transfer-Encoding", "chunked", false },
        { "tRaNsFeR-eNcOdInG", "", false },     { "X-Other", "1", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.header) + ": " + c.value);
        auto [pass, res] = guard(makeRequest("POST", "/api/v1/engine-clients/register", "192.168.1.2",
                                             { { c.header, c.value } }));
        EXPECT_EQ(c.pass, pass);
        if (!c.pass)
        {
            EXPECT_EQ(413, res.status);
            EXPECT_EQ("Control request too large", res.body);
        }
    }
}

TEST_F(GuardTest, ProtectedPaths)
{
    const std::string goodId = id(), goodToken = token();

    // Without identity headers.
    for (const char* path : { "/api/v1/takes", "/api/v1/live/heartbeat", "/api/v1/live/start-session" })
    {
        SCOPED_TRACE(path);
        // Loopback gets no exemption on these paths, unlike on stop-session.
        for (const char* peer : { "127.0.0.1", "192.168.1.2" })
        {
            auto [pass, res] = guard(makeRequest("POST", path, peer));
            EXPECT_FALSE(pass);
            EXPECT_EQ(401, res.status);
            EXPECT_EQ(R"({"error":"Invalid or expired pairing token","ok":false})", res.body);
            EXPECT_EQ("application/json", res.get_header_value("Content-Type"));
        }
        // Right headers in any letter case, but no lease.
        auto [pass, res] = guard(makeRequest("POST", path, "192.168.1.2",
                                             { { "x-quorvin-desktop-id", goodId }, { "X-QUORVIN-PAIRING-TOKEN", goodToken } }));
        EXPECT_FALSE(pass);
        EXPECT_EQ(409, res.status);
        EXPECT_EQ(R"({"error":"Load Quorvin in your DAW","ok":false})", res.body);
    }

    // One header wrong is enough for 401, whichever it is.
    for (auto [desktopId, pairingToken] : { std::pair { goodId, std::string("0") }, std::pair { std::string("x"), goodToken } })
    {
        // There is still no lease here, so 401 instead of 409 also shows that identity is checked
        // before the lease.
        auto [pass, res] = guard(makeRequest("POST", "/api/v1/live/heartbeat", "192.168.1.2",
                                             { { "X-Quorvin-Desktop-Id", desktopId }, { "X-Quorvin-Pairing-Token", pairingToken } }));
        EXPECT_EQ(401, res.status);
    }

    // Has to come after the 409 checks, because the lease stays with this server for the requests
    // that follow.
    addLease();
    for (const char* path : { "/api/v1/takes", "/api/v1/live/heartbeat", "/api/v1/live/start-session" })
    {
        auto [pass, res] = guard(makeRequest("POST", path, "192.168.1.2",
                                             { { "X-Quorvin-Desktop-Id", goodId }, { "X-Quorvin-Pairing-Token", goodToken } }));
        EXPECT_TRUE(pass) << path;
    }

    // The upload is exempt from the size rule, but not from the identity rule.
    auto [tePass, teRes] = guard(makeRequest("POST", "/api/v1/takes", "192.168.1.2", { { "Transfer-Encoding", "chunked" } }));
    // A chunked control request would get 413; 401 shows that the size rule was skipped and the
    // missing identity headers were noticed.
    EXPECT_FALSE(tePass);
    EXPECT_EQ(401, teRes.status);
    auto [bigPass, bigRes] = guard(makeRequest("POST", "/api/v1/takes", "192.168.1.2",
                                               { { "Content-Length", "900000000" }, { "X-Quorvin-Desktop-Id", goodId },
                                                 { "X-Quorvin-Pairing-Token", goodToken } }));
    EXPECT_TRUE(bigPass);

    // The size rule comes before the identity rule.
    auto [sizePass, sizeRes] = guard(makeRequest("POST", "/api/v1/live/heartbeat", "192.168.1.2", { { "Content-Length", "70000" } }));
    EXPECT_EQ(413, sizeRes.status);
}

TEST_F(GuardTest, StopSessionNeedsIdentityOnlyFromTheNetwork)
{
    // This test never calls addLease, so the requests that pass do so without one.
    auto [loopPass, loopRes] = guard(makeRequest("POST", "/api/v1/live/stop-session", "127.0.0.1"));
    EXPECT_TRUE(loopPass);
    auto [lanPass, lanRes] = guard(makeRequest("POST", "/api/v1/live/stop-session", "192.168.1.2"));
    EXPECT_FALSE(lanPass);
    EXPECT_EQ(401, lanRes.status);
    // From the network, identity suffices: no lease is needed to stop a session.
    auto [idPass, idRes] = guard(makeRequest("POST", "/api/v1/live/stop-session", "192.168.1.2",
                                             { { "X-Quorvin-Desktop-Id", id() }, { "X-Quorvin-Pairing-Token", token() } }));
    EXPECT_TRUE(idPass);
}

// Options count only as whole, case-sensitive tokens. Blanks separate tokens and order does not
// matter, but quotes hold text together: "x --cli" in quotes is a single token and switches
// nothing on.
TEST(CommandLine, Tokens)
{
    struct Case
    {
        const char* line;
        bool terminal;
        bool bluetoothDisabled;
    } cases[] = {
        { "", false, false },
        { "--cli", true, false },
        { "--disable-bluetooth --cli", true, true },
        { "--plugin-managed --disable-bluetooth", false, true },
        { "--CLI", false, false },
        { "-cli", false, false },
        { "--cli=1", false, false },
        { " --cli", true, false },
        { "a  --cli  b", true, false },
        { "\"x --cli\"", false, false },
        { "--cli--disable-bluetooth", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        const auto options = parseEngineCommandLine(c.line);
        EXPECT_EQ(c.terminal, options.terminalMode);
        EXPECT_EQ(c.bluetoothDisabled, options.bluetoothDisabled);
    }
}

TEST(TerminalQr, CellsAndQuietZone)
{
    // One cell is a background colour sequence of 5 bytes, two spaces and a reset of 4 bytes, 11
    // in total. The row offsets below depend on that size.
    const std::string dark = "\x1b[40m  \x1b[0m", light = "\x1b[47m  \x1b[0m";
    ASSERT_EQ(11u, dark.size());
    const std::string text = renderASCIIQR("hello quorvin");
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ("\n\n", text.substr(text.size() - 2));
    std::vector<std::string> rows;
    size_t start = 0;
    // Stopping one short of the end skips the closing blank line. For "A\nB\n\n", of size 5, start
    // takes the values 0 and 2 and the loop ends at 4, giving two rows.
    while (start < text.size() - 1)
    {
        const size_t nl = text.find('\n', start);
        rows.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    const size_t width = rows.size();
    // Version 1 has 21 modules a side, and two light cells on each edge make 25, so each row is 25
    // * 11 = 275 bytes.
    EXPECT_EQ(21u + 4u, width); // a short text fits version 1
    for (const auto& row : rows)
        ASSERT_EQ(width * 11, row.size());
    std::string lightRow;
    for (size_t i = 0; i < width; ++i)
        lightRow += light;
    for (size_t y : { size_t(0), size_t(1), width - 2, width - 1 })
        EXPECT_EQ(lightRow, rows[y]);
    // Column 2 starts at byte 2 * 11 = 22, so this is the first cell inside the light border.
    EXPECT_EQ(dark, rows[2].substr(22, 11)); // finder pattern corner
}

TEST(Identity, GeneratedFormats)
{
    // The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex token("^[0-9a-f]{32}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        const auto u = generateUUID();
        EXPECT_TRUE(std::regex_match(u, uuid)) << u;
        EXPECT_TRUE(std::regex_match(generateToken(), token));
        seen.insert(u);
    }
    // A repeated UUID would be stored once and leave the set smaller than 200.
    EXPECT_EQ(200u, seen.size());
    EXPECT_TRUE(std::regex_match(getIsoTime(), std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")));
}

TEST(Identity, DocumentRoundTripAndErrors)
{
    TempHome home;
    const std::string path = home.path + "/config.json";
    // The fields are given in the order id, name, token and creation time, while the saved
    // document lists its keys alphabetically.
    DesktopIdentity in { "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Studio Mac \xc3\xa9", "0123456789abcdef0123456789abcdef",
                         "2025-01-31T09:05:07Z" };
    ASSERT_TRUE(identity_file::save(path, in));
    std::ifstream f(path);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    // Compares the exact bytes: four-space indent, no newline at the end, and the accented letter
    // as raw UTF-8 rather than an escape.
    EXPECT_EQ("{\n    \"createdAt\": \"2025-01-31T09:05:07Z\",\n    \"desktopId\": \"1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed\",\n"
              "    \"desktopName\": \"Studio Mac \xc3\xa9\",\n    \"pairingToken\": \"0123456789abcdef0123456789abcdef\"\n}",
              text);
    // The document holds the pairing token, so only its owner may read or write it.
    EXPECT_EQ(0600u, unsigned(fs::status(path).permissions()) & 0777u);

    DesktopIdentity out;
    std::string error;
    ASSERT_TRUE(identity_file::load(path, out, error));
    EXPECT_EQ(in.desktopId, out.desktopId);
    EXPECT_EQ(in.desktopName, out.desktopName);
    EXPECT_EQ(in.pairingToken, out.pairingToken);
    EXPECT_EQ(in.createdAt, out.createdAt);

    for (const char* bad : { "[]", "{", "{\"pairingToken\": null}", "\"text\"" })
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load opens it.
        std::ofstream(path, std::ios::trunc) << bad;
        DesktopIdentity ignored;
        EXPECT_FALSE(identity_file::load(path, ignored, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_FALSE(identity_file::load(home.path + "/missing.json", out, error));
    // A missing file is told apart from a damaged one by the empty message. The string still held
    // text from the loop above, so load must clear it.
    EXPECT_TRUE(error.empty());
}

TEST(LogText, ControlCharactersAreReplaced)
{
    EXPECT_EQ("plain text", logSafe("plain text"));
    // Each control character becomes one question mark, here the escape and the newline; the
    // printable rest of the colour sequence stays.
    EXPECT_EQ("a?[31mred?", logSafe("a\x1b[31mred\n"));
    EXPECT_EQ("tab?del?", logSafe("tab\tdel\x7f"));
    // U+009B is a control character encoded in two bytes, yet it yields a single question mark.
    // Other multibyte text, as in the next check, passes unchanged.
    EXPECT_EQ("c1?x", logSafe("c1\xc2\x9bx"));
    EXPECT_EQ("caf\xc3\xa9 \xe2\x99\xaa", logSafe("caf\xc3\xa9 \xe2\x99\xaa"));
}

TEST(Addresses, PrivateOrLinkLocal)
{
    EXPECT_EQ("192.168.0.1", normalizedRemoteAddress("::ffff:192.168.0.1"));
    // Only the lower-case mapped prefix is stripped; this spelling comes back as it was.
    EXPECT_EQ("::FFFF:1.2.3.4", normalizedRemoteAddress("::FFFF:1.2.3.4"));
    for (const char* yes : { "10.0.0.0", "172.16.0.0", "172.31.9.9", "192.168.255.255", "169.254.0.1", "::ffff:10.1.1.1" })
        EXPECT_TRUE(isPrivateOrLinkLocalIPv4(yes)) << yes;
    for (const char* no : { "127.0.0.1", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1", "abc", "", "10.0.0",
                            "::1", "010.0.0.1" })
        EXPECT_FALSE(isPrivateOrLinkLocalIPv4(no)) << no;
}
