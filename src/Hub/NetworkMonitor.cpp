/*
 * Tracks whether the machine has a usable network interface, so that callers can choose offline
 * mode. A path source yields a NetworkPath, and NetworkStateActor stores it behind a mutex for
 * readers on other threads. The shared monitor also runs a thread that waits for kernel notices of
 * link and address changes and then queries the source again.
 */
#include "Hub/NetworkMonitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace Hub {

bool NetworkStateActor::isConnected() const {
    std::lock_guard lock(mutex_);
    return isConnected_;
}

bool NetworkStateActor::isExpensive() const {
    std::lock_guard lock(mutex_);
    return isExpensive_;
}

bool NetworkStateActor::isConstrained() const {
    std::lock_guard lock(mutex_);
    return isConstrained_;
}

void NetworkStateActor::apply(const NetworkPath& path) {
    // One lock covers all three fields, so a reader cannot fall between two of them being written.
    std::lock_guard lock(mutex_);
    isConnected_ = path.satisfied;
    isExpensive_ = path.isExpensive;
    isConstrained_ = path.isConstrained;
}

bool NetworkStateActor::shouldUseOfflineMode() const {
    const char* disable = std::getenv("CI_DISABLE_NETWORK_MONITOR");
    // The value must be exactly "1"; "true" or an empty value leaves the monitor's state in
    // charge.
    if (disable && std::strcmp(disable, "1") == 0) return false;
    return !isConnected();
}

NetworkMonitor::NetworkMonitor() : NetworkMonitor(&NetworkMonitor::interfacePath) {}

NetworkMonitor::NetworkMonitor(PathSource source)
    : source_(std::move(source)), state_(std::make_shared<NetworkStateActor>()) {
    startMonitoring();
}

NetworkMonitor::~NetworkMonitor() = default;

void NetworkMonitor::startMonitoring() {
    if (source_) state_->apply(source_());
    // call_once holds the watcher to a single start, though shared() runs this method a second
    // time after setting watches_.
    if (watches_) std::call_once(watcherStarted_, [this] { startWatcher(); });
}

NetworkMonitor& NetworkMonitor::shared() {
    // Never destroyed: its watcher thread may still be blocked in a read when the process exits.
    static NetworkMonitor* monitor = [] {
        auto* created = new NetworkMonitor();
        created->watches_ = true;
        created->startMonitoring();
        return created;
    }();
    return *monitor;
}

NetworkPath NetworkMonitor::interfacePath() {
    NetworkPath path;
    // Starts as disconnected, which is also the answer when the interface list cannot be read.
    path.satisfied = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return path;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, which must be skipped before its
        // family is read.
        if (!entry->ifa_addr) continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            path.satisfied = true;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // A link-local IPv6 address exists without a router, so it is no sign of a wider
            // connection.
            if (!IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&address->sin6_addr))
                path.satisfied = true;
        }
    }
    freeifaddrs(list);
    return path;
}

void NetworkMonitor::startWatcher() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return;
    }
    // The thread holds the state weakly and a copy of the source, never `this`. Once the state is
    // gone, the next notice ends the loop and closes the socket.
    std::weak_ptr<NetworkStateActor> state = state_;
    PathSource source = source_;
    std::thread([fd, state, source] {
        char buffer[8192];
        for (;;) {
            const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EINTR) continue;
            // ENOBUFS means that notices were dropped; since their content is never read, querying
            // the source again makes up for the loss.
            if (received <= 0 && errno != ENOBUFS) break;
            auto target = state.lock();
            if (!target) break;
            target->apply(source());
        }
        close(fd);
    }).detach();
}

} // namespace Hub
