// Classification, ranking and exclusion of network candidates from a presented set of
// interfaces; the QR payload text; the reachability probe; the address tests; and the
// Linux interface layer read from a fabricated sysfs tree.

#include "pairing/DesktopIdentity.h"
#include "support/NetAddress.h"
#include "pairing/NetworkCandidates.h"
#include "NetworkInterfaces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

using qvplatform::InterfaceAddress;
using qvplatform::NetworkInterfaceInfo;

namespace
{
// Stands in for the operating system. Addresses and descriptions are separate lists matched by
// interface name, so a test can give an address to an interface that has no description. An empty
// optional in addresses stands for a system that could not supply its list.
class FakeInterfaces : public qvplatform::NetworkInterfaceSource
{
public:
    std::optional<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress> {};
    std::vector<NetworkInterfaceInfo> interfaces;

    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override { return addresses; }
    std::vector<NetworkInterfaceInfo> networkInterfaces() const override { return interfaces; }

    // Must not be called after addresses has been reset, as it dereferences the optional. Only
    // AF_INET entries keep their host text; for other families the text in the call is dropped.
    void add(const std::string& name, const std::string& host, int family = AF_INET, bool loopback = false)
    {
        addresses->push_back({ name, family, family == AF_INET ? host : std::string(), loopback });
    }
    void describe(const std::string& name, const std::string& type, const std::string& displayName)
    {
        interfaces.push_back({ name, type, displayName });
    }
};

/** Every address answers except those listed. */
ReachabilityTest reachableExcept(std::set<std::string> unreachable)
{
    // The set is captured by value because the lambda outlives this call. It opens no connection,
    // and it checks that the collector passes its port through unchanged.
    return [unreachable](const std::string& host, int port) {
        EXPECT_EQ(8080, port);
        return unreachable.count(host) == 0;
    };
}

const NetworkCandidate* find(const std::vector<NetworkCandidate>& list, const std::string& host)
{
    for (const auto& c : list)
        if (c.host == host)
            return &c;
    return nullptr;
}

std::vector<std::string> hosts(const std::vector<NetworkCandidate>& list)
{
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c.host);
    return out;
}
} // namespace

TEST(NetworkCandidates, ClassifiesEachLinkFromAddressAndInterface)
{
    FakeInterfaces source;
    source.describe("en0", qvplatform::kInterfaceTypeIEEE80211, "Wi-Fi");
    source.describe("en5", qvplatform::kInterfaceTypeEthernet, "iPhone USB");
    source.describe("en7", qvplatform::kInterfaceTypeEthernet, "usb ethernet"); // "USB" is case-sensitive
    source.describe("en8", qvplatform::kInterfaceTypeEthernet, "");             // no display name

    struct Case
    {
        std::string interfaceName, host, label, routeType, displayName;
        bool isPrivate;
    };
    const std::vector<Case> cases = {
        { "en0", "192.168.1.20", "Wi-Fi", "wifi_lan", "Wi-Fi", true },
        { "en0", "172.20.10.2", "Phone Hotspot", "phone_hotspot", "Wi-Fi", true }, // address beats Wi-Fi
        { "en0", "192.168.43.7", "Phone Hotspot", "phone_hotspot", "Wi-Fi", true },
        { "en0", "192.168.42.9", "USB Cable", "usb_cable", "Wi-Fi", true },
        { "en0", "192.168.137.5", "USB Cable", "usb_cable", "Wi-Fi", true },
        { "en5", "10.0.0.7", "USB Cable", "usb_cable", "iPhone USB", true },
        { "en5", "172.20.10.3", "Phone Hotspot", "phone_hotspot", "iPhone USB", true }, // hotspot first
        { "en7", "10.1.2.3", "Network", "unknown", "usb ethernet", true },
        { "en8", "169.254.3.4", "Network", "unknown", "en8", true },
        { "eth9", "172.31.0.1", "Network", "unknown", "eth9", true },   // not in the system's list
        { "USB0", "172.15.0.1", "USB Cable", "usb_cable", "USB0", false }, // name stands in as display name
        { "en0", "100.64.0.5", "Wi-Fi", "wifi_lan", "Wi-Fi", false },
        { "en0", "172.32.0.1", "Wi-Fi", "wifi_lan", "Wi-Fi", false },
    };
    for (const auto& c : cases)
        source.add(c.interfaceName, c.host);

    const auto local = collectLocalCandidates(source, 8080, reachableExcept({}));
    ASSERT_EQ(cases.size(), local.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].host);
        EXPECT_EQ(cases[i].host, local[i].host); // the system's order
        EXPECT_EQ(cases[i].interfaceName, local[i].interfaceName);
        EXPECT_EQ(cases[i].label, local[i].label);
        EXPECT_EQ(cases[i].routeType, local[i].routeType);
        EXPECT_EQ(cases[i].displayName, local[i].displayName);
        EXPECT_EQ(cases[i].isPrivate, local[i].isPrivateIPv4);
        EXPECT_FALSE(local[i].isLoopback);
        EXPECT_TRUE(local[i].isLocallyReachable);
    }
}

TEST(NetworkCandidates, SkipsLoopbackAndNonIPv4Entries)
{
    FakeInterfaces source;
    source.add("lo0", "10.0.0.1");                           // the BSD loopback name
    source.add("lo", "127.0.0.1", AF_INET, true);            // Linux loopback
    source.add("lo", "10.99.0.1", AF_INET, true);            // extra address on the loopback interface
    source.add("en0", "127.0.0.2");                          // loopback range on another interface
    source.add("en0", "fe80::1", AF_INET6);
    source.add("en0", "", AF_PACKET);
    source.add("en0", "192.168.1.20");
    const auto local = collectLocalCandidates(source, 8080, reachableExcept({}));
    EXPECT_EQ(std::vector<std::string> { "192.168.1.20" }, hosts(local));
}

TEST(NetworkCandidates, NoAddressListMeansNoCandidates)
{
    FakeInterfaces source;
    // The system could not give a list, which must yield an empty result and not an access to the
    // missing value.
    source.addresses.reset();
    EXPECT_TRUE(collectLocalCandidates(source, 8080, reachableExcept({})).empty());

    DesktopIdentity identity { "id", "Mac", "token", "2026-01-01T00:00:00Z" };
    const auto payload = nlohmann::json::parse(buildQrPayloadJson(identity, 8080, {}, "now"));
    // The key stays present with an empty array, so a reader of the payload need not handle a
    // missing or null list.
    EXPECT_EQ(nlohmann::json::array(), payload["candidates"]);
}

TEST(NetworkCandidates, NameAndDisplayNameLimits)
{
    FakeInterfaces source;
    // 63 characters can still be matched to a description; at 64 the match fails, and the type and
    // display name are lost.
    const std::string name63(63, 'a'), name64(64, 'b');
    source.describe(name63, qvplatform::kInterfaceTypeIEEE80211, "Wi-Fi");
    source.describe(name64, qvplatform::kInterfaceTypeIEEE80211, "Wi-Fi");
    // 126 ASCII bytes and a two-byte character: 128 bytes, cut before the character.
    const std::string longName = std::string(126, 'x') + "\xc3\xa9";
    // A cut at 127 bytes would keep half of the last character and leave invalid UTF-8, on which
    // nlohmann's dump() throws under its default settings. So the whole character goes and 126
    // bytes remain.
    source.describe("en3", qvplatform::kInterfaceTypeEthernet, longName);
    source.add(name63, "192.168.1.2");
    source.add(name64, "192.168.1.3");
    source.add("en3", "192.168.1.4");

    const auto local = collectLocalCandidates(source, 8080, reachableExcept({}));
    ASSERT_EQ(3u, local.size());
    EXPECT_EQ("wifi_lan", local[0].routeType);
    EXPECT_EQ("Wi-Fi", local[0].displayName);
    EXPECT_EQ("unknown", local[1].routeType); // too long to match: not Wi-Fi, its own name shown
    EXPECT_EQ(name64, local[1].displayName);
    EXPECT_EQ(std::string(126, 'x'), local[2].displayName);
}

TEST(NetworkCandidates, AdvertisesPrivateReachableRealLinksBestFirst)
{
    FakeInterfaces source;
    source.describe("en0", qvplatform::kInterfaceTypeIEEE80211, "Wi-Fi");
    source.describe("en5", qvplatform::kInterfaceTypeEthernet, "USB 10/100/1000 LAN");
    source.add("en9", "10.0.0.7");         // unknown, rank 3
    source.add("en5", "192.168.137.5");    // USB, rank 2
    source.add("en0", "172.20.10.2");      // hotspot on Wi-Fi, rank 1
    source.add("en0", "192.168.1.20");     // Wi-Fi, rank 0
    source.add("en5", "10.20.0.2");        // USB by display name, rank 2, after the first USB one
    source.add("en1", "192.168.1.21");     // unknown, after 10.0.0.7
    source.add("utun3", "10.8.0.1");       // tunnel
    source.add("vmnet8", "172.16.5.1");    // virtual machine
    source.add("vmenet0", "192.168.64.1"); // virtual machine
    source.add("bridge100", "192.168.2.1");
    source.add("vboxnet0", "192.168.56.1");
    source.add("en0", "100.64.0.5");       // not private
    source.add("en0", "192.168.1.99");     // does not answer

    const auto local = collectLocalCandidates(source, 8080, reachableExcept({ "192.168.1.99" }));
    // All 13 entries are collected. Tunnel and virtual links are not weeded out until selection,
    // and an address that does not answer is kept with its flag cleared.
    EXPECT_EQ(13u, local.size());
    EXPECT_FALSE(find(local, "192.168.1.99")->isLocallyReachable);
    EXPECT_TRUE(find(local, "10.8.0.1")->isLocallyReachable);

    const auto advertised = selectAdvertisedCandidates(local);
    EXPECT_EQ((std::vector<std::string> { "192.168.1.20", "172.20.10.2", "192.168.137.5", "10.20.0.2", "10.0.0.7",
                                          "192.168.1.21" }),
              hosts(advertised));
}

TEST(NetworkCandidates, LinuxVirtualLinksAreNotAdvertised)
{
    // All of these get private, answering addresses, so the interface name alone decides.
    // br-1a2b3c4d5e6f is refused while br0 below is accepted, so a bare "br" prefix would be too
    // wide a test.
    const char* const virtualLinks[] = { "docker0", "br-1a2b3c4d5e6f", "virbr0",  "vethab12cd", "vboxnet1",
                                         "vmnet1",  "tun0",            "tap3",    "wg0",        "lxcbr0",
                                         "podman1", "cni0",            "flannel.1", "tailscale0", "zt7nnig26" };
    const char* const realLinks[] = { "eth0", "enp3s0", "wlan0", "wlp2s0", "usb0", "br0", "eno1" };
    FakeInterfaces source;
    int n = 1;
    for (const char* name : virtualLinks)
        source.add(name, "10.1.0." + std::to_string(n++));
    for (const char* name : realLinks)
        source.add(name, "10.2.0." + std::to_string(n++));
    const auto advertised = selectAdvertisedCandidates(collectLocalCandidates(source, 8080, reachableExcept({})));
    std::vector<std::string> names;
    for (const auto& c : advertised)
        names.push_back(c.interfaceName);
    // The real links keep their order because none is described: each falls back to its own name
    // and ranks as unknown. That includes usb0, since the match wants upper-case "USB"; ranked as
    // a USB link it would move to the front.
    EXPECT_EQ(std::vector<std::string>(std::begin(realLinks), std::end(realLinks)), names);
}

TEST(NetworkCandidates, JsonObjectsAndQrPayload)
{
    // Positional initialisers: after the five strings come loopback, private and reachable.
    // Swapping those bools in the struct would still compile.
    NetworkCandidate wifi { "192.168.1.20", "Wi-Fi", "en0", "Wi-Fi", "wifi_lan", false, true, true };
    NetworkCandidate usb { "192.168.137.5", "USB Cable", "en5", "iPhone USB", "usb_cable", false, true, false };
    EXPECT_EQ("[]", networkCandidatesJson({}).dump());
    // nlohmann's default object type sorts its keys, hence the alphabetical order here and in the
    // QR text, whatever order the code sets them in.
    EXPECT_EQ(R"([{"displayName":"Wi-Fi","host":"192.168.1.20","interfaceName":"en0","isLocallyReachable":true,)"
              R"("isLoopback":false,"isPrivateIPv4":true,"label":"Wi-Fi","routeType":"wifi_lan"},)"
              R"({"displayName":"iPhone USB","host":"192.168.137.5","interfaceName":"en5","isLocallyReachable":false,)"
              R"("isLoopback":false,"isPrivateIPv4":true,"label":"USB Cable","routeType":"usb_cable"}])",
              networkCandidatesJson({ wifi, usb }).dump());

    DesktopIdentity identity { "5d0c2d9e-1111-4222-8333-444455556666", "Studio Mac", "0123456789abcdef0123456789abcdef",
                               "2026-01-01T00:00:00Z" };
    // The candidate objects here carry no isLocallyReachable, unlike those of
    // networkCandidatesJson. The whole text is compared, so a renamed or added key fails the test,
    // and the creation time is passed in, which keeps the output repeatable.
    EXPECT_EQ(R"({"app":"Quorvin","candidates":[{"displayName":"Wi-Fi","host":"192.168.1.20","interfaceName":"en0",)"
              R"("isLoopback":false,"isPrivateIPv4":true,"label":"Wi-Fi","routeType":"wifi_lan"}],)"
              R"("createdAt":"2026-03-04T05:06:07Z","desktopId":"5d0c2d9e-1111-4222-8333-444455556666",)"
              R"("desktopName":"Studio Mac","pairingToken":"0123456789abcdef0123456789abcdef","port":8080,)"
              R"("protocolVersion":1,"type":"desktop_pairing"})",
              buildQrPayloadJson(identity, 8080, { wifi }, "2026-03-04T05:06:07Z"));
}

TEST(NetworkCandidates, ReachabilityProbe)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, which makes the kernel pick a free one; getsockname() then reports it. A
    // fixed port could already be taken on the machine.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // No accept() is needed, because the kernel completes the handshake for connections waiting in
    // the backlog.
    ASSERT_EQ(0, ::listen(listener, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    const int port = ntohs(address.sin_port);

    EXPECT_TRUE(testLocalReachability("127.0.0.1", port));
    ::close(listener);
    EXPECT_FALSE(testLocalReachability("127.0.0.1", port)); // refused
    EXPECT_FALSE(testLocalReachability("not an address", port));
    EXPECT_FALSE(testLocalReachability("127.0.0.1", 0));
}

TEST(NetAddress, PrivateOrLinkLocal)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        { "10.0.0.7", true },           { "10.255.255.255", true },     { "172.16.0.1", true },
        { "172.31.255.255", true },     { "172.32.0.1", false },        { "172.15.0.1", false },
        { "192.168.77.2", true },       { "192.169.0.1", false },       { "169.254.1.1", true },
        { "100.64.0.5", false },        { "127.0.0.1", false },         { "::ffff:192.168.1.5", true },
        { "::FFFF:192.168.1.5", false }, { "::ffff:127.0.0.1", false }, { "::1", false },
        { "", false },                  { "192.168.1", false },         { "192.168.1.5 ", false },
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(expected, isPrivateOrLinkLocalIPv4(address)) << address;
    EXPECT_EQ("10.0.0.1", normalizedRemoteAddress("::ffff:10.0.0.1"));
    EXPECT_EQ("::FFFF:10.0.0.1", normalizedRemoteAddress("::FFFF:10.0.0.1"));
    EXPECT_EQ("::1", normalizedRemoteAddress("::1"));
}

// ---- the Linux layer, read from a fabricated sysfs tree ----------------------------

class LinuxInterfaces : public ::testing::Test
{
protected:
    std::filesystem::path root;

    void SetUp() override
    {
        // mkdtemp() writes the final name over the Xs, so this must be a writable array and not a
        // pointer to a literal. The unique directory keeps parallel runs apart.
        char pattern[] = "/tmp/qv-sysfs-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        root = pattern;
        std::filesystem::create_directories(root / "class/net");
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path net(const std::string& name) { return root / "class/net" / name; }

    static void write(const std::filesystem::path& file, const std::string& text)
    {
        // Creating the parents means that writing an interface's type file also creates the
        // interface. The temporary stream closes at the end of its statement, so the text is
        // written out before a source reads it.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    /** A network interface whose device is a USB interface of a device with the given product. */
    void addUsbInterface(const std::string& name, const std::string* product)
    {
        // Follows the sysfs layout: device links to the USB interface directory, whose subsystem
        // link ends in "usb", and the product text sits one level up, in the USB device. For usb0
        // that is devices/usb1/1-usb0/product. A null product leaves the file out. Each name works
        // once per test, as create_symlink() throws if the link exists.
        const auto usbDevice = root / "devices/usb1" / ("1-" + name);
        const auto usbInterface = usbDevice / ("1-" + name + ":1.0");
        std::filesystem::create_directories(usbInterface);
        std::filesystem::create_directories(root / "bus/usb");
        std::filesystem::create_symlink(root / "bus/usb", usbInterface / "subsystem");
        if (product != nullptr)
            write(usbDevice / "product", *product + "\n");
        write(net(name) / "type", "1\n");
        std::filesystem::create_symlink(usbInterface, net(name) / "device");
    }
};

TEST_F(LinuxInterfaces, TypesAndDisplayNames)
{
    // Type 1 is shared with the wired links, so it cannot mark Wi-Fi. A wireless directory or a
    // phy80211 link does, and each is tried alone.
    write(net("wlan0") / "type", "1\n");
    std::filesystem::create_directories(net("wlan0") / "wireless");
    write(net("wlp2s0") / "type", "1\n");
    std::filesystem::create_directories(root / "devices/phy0");
    std::filesystem::create_symlink(root / "devices/phy0", net("wlp2s0") / "phy80211");
    // Has a device link like the USB adapters, but its subsystem is pci, so the display name must
    // stay empty.
    write(net("eth0") / "type", "1\n");
    std::filesystem::create_directories(root / "devices/pci0/0000:00:1f.6");
    std::filesystem::create_directories(root / "bus/pci");
    std::filesystem::create_symlink(root / "bus/pci", root / "devices/pci0/0000:00:1f.6/subsystem");
    std::filesystem::create_symlink(root / "devices/pci0/0000:00:1f.6", net("eth0") / "device");
    write(net("tun0") / "type", "65534\n");
    const std::string pixel = "Pixel 8", adapter = "USB 10/100/1000 LAN";
    addUsbInterface("usb0", &pixel);
    addUsbInterface("enx1", &adapter);
    addUsbInterface("enx2", nullptr);

    qvplatform::LinuxNetworkInterfaceSource source((root / "class/net").string());
    struct Expected
    {
        std::string name, type, displayName;
    };
    // The list is in name order, not the order of creation above, because directory iteration has
    // no fixed order. A product name without "USB" gets it appended, as with Pixel 8, and a
    // missing product gives "USB Ethernet"; the candidate classification looks for that upper-case
    // text.
    const std::vector<Expected> expected = {
        { "enx1", qvplatform::kInterfaceTypeEthernet, "USB 10/100/1000 LAN" },
        { "enx2", qvplatform::kInterfaceTypeEthernet, "USB Ethernet" },
        { "eth0", qvplatform::kInterfaceTypeEthernet, "" },
        { "tun0", qvplatform::kInterfaceTypeOther, "" },
        { "usb0", qvplatform::kInterfaceTypeEthernet, "Pixel 8 USB" },
        { "wlan0", qvplatform::kInterfaceTypeIEEE80211, "Wi-Fi" },
        { "wlp2s0", qvplatform::kInterfaceTypeIEEE80211, "Wi-Fi" },
    };
    const auto listed = source.networkInterfaces();
    ASSERT_EQ(expected.size(), listed.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, listed[i].name);
        EXPECT_EQ(expected[i].type, listed[i].type);
        EXPECT_EQ(expected[i].displayName, listed[i].displayName);
    }
    // An interface that does not exist gives an empty display name instead of an error.
    EXPECT_EQ("", source.describe("missing0").displayName);
}

TEST_F(LinuxInterfaces, MachineAddressListHasLoopback)
{
    qvplatform::LinuxNetworkInterfaceSource source((root / "class/net").string());
    const auto addresses = source.interfaceAddresses();
    ASSERT_TRUE(addresses.has_value());
    bool sawLoopback = false;
    for (const auto& entry : *addresses)
        if (entry.family == AF_INET && entry.address == "127.0.0.1")
            sawLoopback = entry.loopbackInterface;
    EXPECT_TRUE(sawLoopback);
    // Nothing from the loopback interface is ever a candidate.
    for (const auto& c : collectLocalCandidates(source, 8080, reachableExcept({})))
        EXPECT_FALSE(c.host.rfind("127.", 0) == 0) << c.host;
}
