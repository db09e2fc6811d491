/*
 * Describes the machine's network interfaces from two sources: getifaddrs for the addresses, sysfs
 * for types and display names. The listing collects the folder names under the sysfs root and has
 * each described in turn: wireless markers first, then the hardware type, then the USB product
 * name. Unreadable sysfs files don't raise errors but lead to a plainer description; a failed
 * address query is reported as nullopt. The source holds nothing but its folder path, so each call
 * reads the system afresh.
 */
#include "NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace qvplatform
{
namespace
{
constexpr int kArpHardwareEther = 1; // ARPHRD_ETHER in the interface's "type" file

/** The first line of a small sysfs text file, without its line end; empty when unreadable. */
std::string readLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// The error_code overload doesn't throw on a failed lookup; such a path counts as absent.
bool pathExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

/** The USB product name of a network device on the USB bus; nullopt when it is not on USB. */
std::optional<std::string> usbProductName(const fs::path& interfaceFolder)
{
    std::error_code ec;
    // Resolving the link gives the device's real place in the device tree, which parent_path()
    // below relies on. An interface without a device link fails here and counts as not on USB.
    const fs::path device = fs::canonical(interfaceFolder / "device", ec);
    if (ec)
        return std::nullopt;
    const fs::path subsystem = fs::read_symlink(device / "subsystem", ec);
    // Only the last component of the link's target matters: "../../../bus/usb" gives "usb".
    if (ec || subsystem.filename() != "usb")
        return std::nullopt;
    // A network device hangs off one USB interface; the product string lives on the device
    // that holds that interface, one level up.
    for (const fs::path& folder : { device, device.parent_path() })
    {
        const std::string product = readLine(folder / "product");
        if (!product.empty())
            return product;
    }
    // Empty rather than nullopt: the device is on USB but names no product, and describe() then
    // falls back to a generic name.
    return std::string();
}
} // namespace

LinuxNetworkInterfaceSource::LinuxNetworkInterfaceSource(std::string folder) : sysfsNetFolder(std::move(folder)) {}

std::optional<std::vector<InterfaceAddress>> LinuxNetworkInterfaceSource::interfaceAddresses() const
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;

    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        InterfaceAddress item;
        item.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
        // An entry may carry no address at all; it is kept, as AF_UNSPEC with an empty address.
        item.family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        item.loopbackInterface = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (item.family == AF_INET)
        {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr)
                item.address = text;
        }
        out.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return out;
}

NetworkInterfaceInfo LinuxNetworkInterfaceSource::describe(const std::string& interfaceName) const
{
    const fs::path folder = fs::path(sysfsNetFolder) / interfaceName;
    NetworkInterfaceInfo info;
    info.name = interfaceName;

    // Must come before the type check, because Wi-Fi interfaces usually report the Ethernet
    // hardware type too. Returning here also means a USB Wi-Fi adapter is shown as "Wi-Fi", not by
    // its product name.
    if (pathExists(folder / "wireless") || pathExists(folder / "phy80211"))
    {
        info.type = kInterfaceTypeIEEE80211;
        info.displayName = "Wi-Fi";
        return info;
    }

    const std::string hardware = readLine(folder / "type");
    // Compared as text, so a missing or unreadable type file (an empty string) ends up as "Other".
    info.type = hardware == std::to_string(kArpHardwareEther) ? kInterfaceTypeEthernet : kInterfaceTypeOther;

    // "Gigabit Adapter" becomes "Gigabit Adapter USB", while "USB LAN" stays as it is; the search
    // is case-sensitive.
    if (const auto product = usbProductName(folder))
    {
        if (product->empty())
            info.displayName = "USB Ethernet";
        else if (product->find("USB") != std::string::npos)
            info.displayName = *product;
        else
            info.displayName = *product + " USB";
    }
    return info;
}

std::vector<NetworkInterfaceInfo> LinuxNetworkInterfaceSource::networkInterfaces() const
{
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the loop without throwing, so a missing folder gives an empty list.
    for (fs::directory_iterator it(sysfsNetFolder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the result repeatable. It compares characters,
    // so "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());

    std::vector<NetworkInterfaceInfo> out;
    out.reserve(names.size());
    for (const auto& name : names)
        out.push_back(describe(name));
    return out;
}

bool isVirtualInterfaceName(const std::string& name)
{
    static const char* const kPrefixes[] = {
        "docker", "br-",    "virbr", "veth",  "vboxnet", "vmnet",   "tun",     "tap",   "wg",
        "lxcbr",  "lxdbr",  "podman", "cni",  "flannel", "cali",    "vxlan",   "kube",  "zt",
        "tailscale", "nordlynx",
    };
    // A prefix counts only at the very start: "veth1" matches "veth", "eth0" does not, and "br0"
    // misses "br-" for want of the hyphen.
    for (const char* prefix : kPrefixes)
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

const NetworkInterfaceSource& systemNetworkInterfaces()
{
    // Built on the first call, once even with several threads calling; callers share this one
    // const object.
    static const LinuxNetworkInterfaceSource source;
    return source;
}
} // namespace qvplatform
