#pragma once

// DNS Service Discovery registration of one service, on Linux through the Avahi daemon.
//
// The shape follows the classic DNS-SD registration handle: registering either fails at
// once with an error code or yields a handle; the handle offers one descriptor that becomes
// readable when the responder has something for us, and processResult() handles it on the
// caller's thread. Destroying the handle withdraws the service from the network.
//
// A handle is not thread-safe: create it, process it and destroy it from one thread at a
// time (for example: create on one thread, then process only on a worker thread, and
// destroy after that worker has been joined).

#include <cstdint>
#include <memory>
#include <string>

class DnsServiceRegistration
{
public:
    /** Registers a service on every interface, in the default domain, under this host's name.
        txtRecord is the TXT record in its wire form: each entry one length byte followed by
        that many bytes. When the name is already taken on the network the service is renamed
        ("Name #2", ...) and stays registered, as DNS-SD does when no flags are given.

        Returns null with errorCode set (a negative responder error) when the registration
        cannot be made, for example when no responder daemon runs. */
    static std::unique_ptr<DnsServiceRegistration> create(const std::string& name, const std::string& type,
                                                          uint16_t port, const std::string& txtRecord,
                                                          int& errorCode);

    /** Withdraws the service from the network. */
    ~DnsServiceRegistration();

    DnsServiceRegistration(const DnsServiceRegistration&) = delete;
    DnsServiceRegistration& operator=(const DnsServiceRegistration&) = delete;

    /** A descriptor that is readable whenever processResult() has work to do. Valid for the
        life of the handle; never close it. */
    int socketDescriptor() const;

    /** Handles what the responder sent and any timers that are due. Never blocks. */
    void processResult();

    /** The host name the service's records name, as the responder advertises it (for example
        "studio.local"; the responder's own name, which may differ from the system's host
        name and changes when another host claims it). Empty while the responder is settling
        its name or unreachable. */
    std::string advertisedHostName() const;

    struct Impl;

private:
    explicit DnsServiceRegistration(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};
