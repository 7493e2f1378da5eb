#pragma once

// The configuration of a D-Bus daemon of a test's own. The daemon's standard configuration would
// start any service the machine has an activation file for (the desktop's shortcut service, its
// notification server, its settings service), which then acts on the real desktop or the user's
// settings. This one starts only the services the test brings: the activation files in a folder of
// the test's own. Header-only, so that every test tool can use it.

#include <filesystem>
#include <fstream>
#include <string>

namespace ParlandioTest {

class BusConfiguration {
public:
    // Writes `folder`/bus.conf for a session bus listening on `listen` (a D-Bus address; --address
    // on the daemon's command line overrides it), with `folder`/services as its only service folder.
    BusConfiguration(const std::string& folder, const std::string& listen)
        : file_(folder + "/bus.conf"), services_(folder + "/services") {
        std::error_code error;
        std::filesystem::create_directories(services_, error);
        std::ofstream out(file_, std::ios::trunc);
        // The limits are the standard session bus's: an accessibility bus client asks for many
        // match rules.
        out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>)" << listen
            << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)"
            << services_ << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";
        ok_ = bool(out.flush());
    }

    bool ok() const { return ok_; }
    // For the daemon's --config-file.
    const std::string& file() const { return file_; }
    const std::string& serviceFolder() const { return services_; }

    // Lets the bus start `name` by running `command` (split at blanks as a shell would; quotes
    // keep blanks).
    bool offer(const std::string& name, const std::string& command) const {
        std::ofstream out(services_ + "/" + name + ".service", std::ios::trunc);
        out << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
        return bool(out.flush());
    }

    // Lets the bus start the machine's own service of that name, as its installed activation file
    // says; false when the machine has none.
    bool bringInstalled(const std::string& name) const {
        for (const char* folder : {"/usr/local/share/dbus-1/services", "/usr/share/dbus-1/services"}) {
            const std::string installed = std::string(folder) + "/" + name + ".service";
            std::error_code error;
            if (!std::filesystem::exists(installed, error)) continue;
            return std::filesystem::copy_file(installed, services_ + "/" + name + ".service",
                                              std::filesystem::copy_options::overwrite_existing, error);
        }
        return false;
    }

private:
    std::string file_, services_;
    bool ok_ = false;
};

} // namespace ParlandioTest
