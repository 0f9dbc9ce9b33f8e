// A LAN-like network for the end-to-end tests. The test binary's own private
// namespace is the board computer, where the host runs; each device is a
// network namespace of its own joined to it by a veth pair. The first device's
// link also carries the board's default route, so the host, started after it,
// finds its LAN address (10.200.N.1), not 127.0.0.1, as a board in a classroom
// does.
//
// The harness's clients (tcp_connection, http_*, send_datagram) talk from the
// board to 127.0.0.1 unless a talk_from scope says otherwise: with one, they
// talk from a device to the host's LAN address, as the tablet does.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace quillmere::e2e {

// A device on the board's LAN: namespace "qm-<pid>-<subnet>", link "qmlan<subnet>"
// on the board's side. The board is `host_address` = 10.200.<subnet>.1 on that
// link and the device `device_address` = 10.200.<subnet>.2.
class lan_device {
public:
    // `subnet` in 1..250. `default_route`: the board's default route goes
    // through this link (give it to the first device made, before the host
    // starts). Throws std::runtime_error when the network cannot be made.
    explicit lan_device(int subnet, bool default_route = false);
    ~lan_device();
    lan_device(const lan_device&) = delete;
    lan_device& operator=(const lan_device&) = delete;

    // A socket made inside the device's namespace; it stays there whichever
    // thread uses it.
    int make_socket(int type) const;

    // Adds `addresses` (each /32) to the device's interface and routes
    // `host_route` (a prefix holding them all) to it from the board, so the
    // device can send from any of them.
    void add_addresses(const std::vector<std::string>& addresses, const std::string& host_route) const;

    // Sends one datagram to the host's pointer port from `source`, one of the
    // device's addresses (its own by default). A forged source needs
    // add_addresses first.
    void send_datagram_from(const std::string& source, const std::string& payload, int port = 5556) const;

    const std::string& name() const { return ns_; }
    // The link's interface on the board's side ("qmlan<subnet>").
    const std::string& link() const { return link_; }
    const std::string host_address;
    const std::string device_address;

private:
    void remove() const;
    std::string ns_;
    std::string link_;
    int ns_fd_ = -1;
};

// While one lives, the harness's clients on every thread talk from `device` to
// the host at device.host_address. Scopes nest; the innermost one counts. A
// scope made with no device talks from the board itself to `address` (the
// board's browser opening the host's LAN address, for instance).
class talk_from {
public:
    explicit talk_from(const lan_device& device);
    explicit talk_from(const std::string& board_address = "127.0.0.1");
    ~talk_from();
    talk_from(const talk_from&) = delete;
    talk_from& operator=(const talk_from&) = delete;

private:
    const lan_device* previous_device_;
    std::string previous_address_;
};

// Used by the harness's clients: a socket of `type` made where the current
// talk_from scope talks from (-1 when it cannot be made), and the address it
// talks to.
int client_socket(int type);
std::string client_target();

// "http://<address>:5555": what the host opens at start and names in its
// prompts, and the Origin of its own pages, when it runs at `address`.
std::string server_url(const std::string& address);

// Approves `device` the way the teacher does: the device asks for control
// (and is refused), the devices page comes up in the board's browser, and the
// teacher taps Allow on it (a form post from the board's browser, with the
// page's secret and origin). `board` is the host's LAN address as the board's
// browser was asked to open it; empty: device.host_address (right for the
// device that carries the default route). Returns "" when done, else what
// went wrong. board_with_tablet below puts these together for a test fixture.
std::string approve(const host_process& host, const lan_device& device, const std::string& board = "");

// The board (an 800x600 display and the host, which finds its LAN address)
// with the teacher's tablet on that LAN, approved as a teacher would; the
// harness's clients talk from the tablet while it lives. `approval` is ""
// when the approval went through: check it before the test goes on.
struct board_with_tablet {
    lan_device tablet{1, true};
    virtual_display display{"800x600x24"};
    host_process host{display};
    std::string approval = approve(host, tablet);
    talk_from from_tablet{tablet};
};

} // namespace quillmere::e2e
