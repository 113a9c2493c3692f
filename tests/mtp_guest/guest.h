// A small Linux guest under QEMU (software emulation) with emulated MTP devices on
// an emulated xHCI bus, for end-to-end tests against the real libmtp and libusb.
//
// The guest (kernel and initramfs made by make_guest.sh) runs an agent on a
// virtio-serial port; through it a test runs programs inside the guest to
// completion, or starts a plug-in whose Unix socket connection the agent relays to
// a brindle_host::Host here. The QEMU monitor (QMP) is reachable for device_del and
// the like. Every wait has a time-out; errors throw std::runtime_error carrying the
// end of the guest's console; the destructor kills QEMU and removes its folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindle_host.h"

namespace mtp_guest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One QEMU usb-mtp device sharing a host folder.
struct MtpDevice {
    std::string id = "mtp0";  // QEMU's device id, for device_del
    std::string folder;       // rootdir: the device's storage
    std::string description;  // desc: the storage's description
    bool readonly = false;
};

struct Options {
    std::string kernel;     // vmlinuz made by make_guest.sh
    std::string initramfs;  // initramfs.cpio made by make_guest.sh
    // A library preloaded into QEMU (qemu_utf8.c: UTF-8 file names); empty: none.
    std::string preload;
    std::vector<MtpDevice> devices;
    unsigned memory_mb = 512;
    std::chrono::milliseconds boot_timeout = 120s;
};

// Options for the guest that the build made in `folder` (kernel, initramfs and
// qemu-utf8.so).
Options options_in(const std::string& folder, std::vector<MtpDevice> devices);

class Guest {
  public:
    // Boots and waits until the agent reports, with the USB devices attached.
    explicit Guest(Options options);
    // Kills QEMU, stops the relay thread and removes the folder.
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    // What the agent reported at start: {"kernel", "usb": ["1-1 46f4:0004 ...", ...]}.
    const Json& facts() const { return facts_; }
    // Seconds from starting QEMU to the agent's first word.
    double boot_seconds() const { return boot_seconds_; }

    // Runs argv[0] (looked up in the guest's PATH) with the guest's environment
    // plus `env`, and waits for its end. Throws when it cannot start or does not
    // end within the time-out (it is killed then).
    brindle_host::Outcome run(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              std::chrono::milliseconds timeout = 60s);

    // Starts a plug-in in the guest with the endpoint variables pointing at a Unix
    // socket there; its connection is relayed to the returned host, which has the
    // abilities of a local one (handshake, requests, half-close, exit status and
    // standard error). `launch.program` is a path in the guest; only the endpoint
    // modes "variables" and "none" exist here.
    std::unique_ptr<brindle_host::Host> start(brindle_host::Launch launch);

    // One QMP command; its "return" member. Throws on an "error" answer or time-out.
    Json qmp(const std::string& command, Json arguments = Json::object(),
             std::chrono::milliseconds timeout = 10s);
    // The next QMP event of that name (events seen before count too); nullopt on time-out.
    std::optional<Json> wait_event(const std::string& name,
                                   std::chrono::milliseconds timeout = 10s);
    // Unplugs a device by its QEMU id and waits until QEMU reports it gone.
    void unplug(const std::string& device_id, std::chrono::milliseconds timeout = 10s);
    // Plugs a device in (again); the guest enumerates it soon after.
    void plug(const MtpDevice& device);

    // Everything the guest wrote on its serial console so far.
    std::string console() const;
    // The last `lines` lines of it, for failure messages.
    std::string console_tail(std::size_t lines = 40) const;

    pid_t qemu_pid() const;

    struct Link;  // the agent connection, shared with the relay thread and remote programs

  private:
    [[noreturn]] void fail(const std::string& what) const;
    std::optional<Json> read_qmp(std::chrono::steady_clock::time_point deadline);

    class Resources;  // folder, QEMU and sockets: released in the right order
    std::unique_ptr<Resources> resources_;
    std::shared_ptr<Link> link_;
    Json facts_;
    double boot_seconds_ = 0;
    std::string qmp_buffer_;
    std::vector<Json> events_;
};

}  // namespace mtp_guest
