#pragma once

// What the engine asks of the operating system about its network interfaces: the
// interface-address list and, per interface, its type and a display name for people.
// Both come through NetworkInterfaceSource so that callers can be handed any set of
// interfaces (a test's Wi-Fi, hotspot or USB link) instead of the machine's own.

#include <optional>
#include <string>
#include <vector>

namespace qvplatform
{
/** The interface type of IEEE 802.11 (Wi-Fi) interfaces. */
inline constexpr const char* kInterfaceTypeIEEE80211 = "IEEE80211";
/** Wired and virtual Ethernet-like interfaces. */
inline constexpr const char* kInterfaceTypeEthernet = "Ethernet";
/** Anything else (tunnels, serial links, ...). */
inline constexpr const char* kInterfaceTypeOther = "Other";

/** One entry of the machine's interface-address list, in the order the system gives them. */
struct InterfaceAddress
{
    std::string interfaceName;
    int family = 0;                  // AF_INET, AF_INET6, AF_PACKET, ...
    std::string address;             // dotted decimal for AF_INET, empty otherwise
    bool loopbackInterface = false;  // the interface is the machine's loopback interface
};

/** One network interface as the system describes it to people. */
struct NetworkInterfaceInfo
{
    std::string name;        // the kernel's interface name, for example "en0" or "wlan0"
    std::string type;        // kInterfaceTypeIEEE80211, kInterfaceTypeEthernet or kInterfaceTypeOther
    std::string displayName; // localized name for people; empty when the system has none
};

class NetworkInterfaceSource
{
public:
    virtual ~NetworkInterfaceSource() = default;

    /** The interface-address list; nullopt when it cannot be obtained. */
    virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const = 0;

    /** The system's list of network interfaces. */
    virtual std::vector<NetworkInterfaceInfo> networkInterfaces() const = 0;
};

/** The running Linux system: getifaddrs for addresses, sysfs for types and names.

    An interface is Wi-Fi when sysfs shows it as wireless ("wireless" or "phy80211" in its
    folder). Its display name is "Wi-Fi" for Wi-Fi interfaces; for an interface whose device
    sits on the USB bus it is the device's product name followed by " USB" (just the product
    name when that already says "USB"; "USB Ethernet" without one); otherwise empty, so that
    callers show the interface name. */
class LinuxNetworkInterfaceSource : public NetworkInterfaceSource
{
public:
    /** sysfsNetFolder: the folder that holds one entry per interface ("/sys/class/net"). */
    explicit LinuxNetworkInterfaceSource(std::string sysfsNetFolder = "/sys/class/net");

    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override;
    std::vector<NetworkInterfaceInfo> networkInterfaces() const override;

    /** The description of one interface from its sysfs folder. */
    NetworkInterfaceInfo describe(const std::string& interfaceName) const;

private:
    std::string sysfsNetFolder;
};

/** Interfaces of containers, virtual machines, bridges, virtual Ethernet pairs and tunnels, by
    the names Linux and its usual tools give them (docker0, br-1a2b3c, virbr0, veth..., vboxnet0,
    vmnet8, tun0, tap0, wg0, ...). A phone cannot reach the engine through them even when their
    addresses are private, so they are never advertised. */
bool isVirtualInterfaceName(const std::string& interfaceName);

/** The machine's own interfaces. */
const NetworkInterfaceSource& systemNetworkInterfaces();
} // namespace qvplatform
