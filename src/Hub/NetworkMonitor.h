#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace Hub {

// One observation of the machine's network path.
struct NetworkPath {
    bool satisfied = true; // some interface can carry traffic beyond this machine
    bool isExpensive = false;
    bool isConstrained = false;
};

// The last known network state. It starts online and changes only through `apply`.
class NetworkStateActor {
public:
    bool isConnected() const;
    bool isExpensive() const;
    bool isConstrained() const;
    void apply(const NetworkPath& path);

    // False whenever CI_DISABLE_NETWORK_MONITOR is exactly "1" (read on every call); otherwise
    // whether the last observed path was unsatisfied.
    bool shouldUseOfflineMode() const;

private:
    mutable std::mutex mutex_;
    bool isConnected_ = true;
    bool isExpensive_ = false;
    bool isConstrained_ = false;
};

// Watches the network path and keeps its state. A monitor built with the default source looks at
// the machine's interfaces: the path is satisfied when an interface other than loopback is up,
// running and holds an IPv4 address or a routable IPv6 address.
class NetworkMonitor {
public:
    using PathSource = std::function<NetworkPath()>;

    NetworkMonitor();
    explicit NetworkMonitor(PathSource source);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Applies the current path to the state. The process-wide monitor also keeps one watcher
    // thread that re-reads the interfaces whenever the kernel reports a link or address change;
    // calling this again never starts a second one.
    void startMonitoring();

    NetworkStateActor& state() { return *state_; }

    // The process-wide monitor whose state decides the offline mode of snapshots.
    static NetworkMonitor& shared();

    // The path as the machine's interfaces show it now.
    static NetworkPath interfacePath();

private:
    void startWatcher();

    PathSource source_;
    std::shared_ptr<NetworkStateActor> state_;
    bool watches_ = false;
    std::once_flag watcherStarted_;
};

} // namespace Hub
