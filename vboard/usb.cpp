// USB host ports 1 and 2 behind the OHCI controller: sysfs entries under
// /sys/bus/usb/devices and kernel-format uevents sent to the namespace's
// uevent group, in bursts as a real mass-storage stick produces them.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "board.h"

namespace vb {
namespace {

int sock = -1;
std::mutex mu;
unsigned seqnum = 1000;
std::atomic<int> next_host{0};
int port_host[3] = {-1, -1, -1};
const std::string kDevices = "/sys/bus/usb/devices";
const std::string kRoot = "/devices/platform/at91_ohci/usb1";

struct Ev {
    std::string action, devpath;
    std::vector<std::string> keys;
};

int send_event(const Ev &e) {
    std::lock_guard<std::mutex> g(mu);
    std::string msg = e.action + "@" + e.devpath;
    msg.push_back('\0');
    auto add = [&](const std::string &kv) {
        msg += kv;
        msg.push_back('\0');
    };
    add("ACTION=" + e.action);
    add("DEVPATH=" + e.devpath);
    for (const std::string &k : e.keys) add(k);
    add("SEQNUM=" + std::to_string(++seqnum));
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    dst.nl_groups = 1;
    // The kernel side of the socket may refuse the copy addressed to it; the
    // multicast to group 1 has gone out by then.
    ssize_t n = sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
    return n < 0 && errno != ECONNREFUSED && errno != EPERM ? errno : 0;
}

std::vector<Ev> stick_events(int port, int host, bool add) {
    std::string dev = kRoot + "/1-" + std::to_string(port);
    std::string intf = dev + "/1-" + std::to_string(port) + ":1.0";
    std::string h = "host" + std::to_string(host);
    std::string tgt = std::to_string(host) + ":0:0:0";
    std::string hostp = intf + "/" + h;
    std::string sdev = hostp + "/target" + std::to_string(host) + ":0:0/" + tgt;
    std::string disk = "sd" + std::string(1, char('a' + host % 26));
    std::string devnum = std::to_string(port + 1);
    std::vector<Ev> ev = {
        {"", dev, {"SUBSYSTEM=usb", "MAJOR=189", "MINOR=" + devnum, "DEVNAME=bus/usb/001/00" + devnum,
                   "DEVTYPE=usb_device", "PRODUCT=781/5567/100", "TYPE=0/0/0", "BUSNUM=001",
                   "DEVNUM=00" + devnum}},
        {"", intf, {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "PRODUCT=781/5567/100", "TYPE=0/0/0",
                    "INTERFACE=8/6/80", "MODALIAS=usb:v0781p5567d0100dc00dsc00dp00ic08isc06ip50in00"}},
        {"", hostp, {"SUBSYSTEM=scsi", "DEVTYPE=scsi_host"}},
        {"", hostp + "/scsi_host/" + h, {"SUBSYSTEM=scsi_host"}},
        {"", hostp + "/target" + std::to_string(host) + ":0:0", {"SUBSYSTEM=scsi", "DEVTYPE=scsi_target"}},
        {"", sdev, {"SUBSYSTEM=scsi", "DEVTYPE=scsi_device", "MODALIAS=scsi:t-0x00"}},
        {"", sdev + "/scsi_disk/" + tgt, {"SUBSYSTEM=scsi_disk"}},
        {"", sdev + "/block/" + disk, {"SUBSYSTEM=block", "MAJOR=8", "MINOR=0", "DEVNAME=" + disk, "DEVTYPE=disk"}},
        {"", sdev + "/block/" + disk + "/" + disk + "1",
         {"SUBSYSTEM=block", "MAJOR=8", "MINOR=1", "DEVNAME=" + disk + "1", "DEVTYPE=partition"}},
    };
    for (Ev &e : ev) e.action = add ? "add" : "remove";
    // The kernel also reports each driver binding: the interface to
    // usb-storage and the device to usb once the SCSI host is up, the disk
    // to sd last; a removal unbinds each just before its remove event.
    const Ev bind_intf{"bind", intf, {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "DRIVER=usb-storage"}};
    const Ev bind_dev{"bind", dev, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "DRIVER=usb"}};
    const Ev bind_sdev{"bind", sdev, {"SUBSYSTEM=scsi", "DEVTYPE=scsi_device", "DRIVER=sd"}};
    if (add) {
        ev.insert(ev.begin() + 4, {bind_intf, bind_dev});
        ev.push_back(bind_sdev);
        return ev;
    }
    std::reverse(ev.begin(), ev.end());
    std::vector<Ev> out;
    for (const Ev &e : ev) {
        for (const Ev *b : {&bind_intf, &bind_dev, &bind_sdev})
            if (e.devpath == b->devpath) {
                Ev u = *b;
                u.action = "unbind";
                u.keys.pop_back();   // no driver left to name
                out.push_back(u);
            }
        out.push_back(e);
    }
    return out;
}

void set_entries(int port, bool present) {
    std::string dev = kDevices + "/1-" + std::to_string(port);
    std::string intf = dev + ":1.0";
    if (present) {
        mkdir(dev.c_str(), 0755);
        mkdir(intf.c_str(), 0755);
    } else {
        rmdir(intf.c_str());
        rmdir(dev.c_str());
    }
}

}  // namespace

bool usb_setup(std::string *err) {
    sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        *err = std::string("uevent socket: ") + strerror(errno);
        return false;
    }
    mkdir((kDevices + "/usb1").c_str(), 0755);
    mkdir((kDevices + "/1-0:1.0").c_str(), 0755);
    Inputs in = inputs_get();
    for (int port = 1; port <= 2; ++port)
        if (in.usb[port - 1]) {
            set_entries(port, true);
            port_host[port] = next_host++;
        }
    return true;
}

// A stick announces the USB device, its interface, the SCSI host and the
// drivers' bindings at once, then the SCSI layer follows a little later with
// the disk; removal comes all in one go.
int usb_plug(int port, int plug) {
    if (port < 1 || port > 2) return EINVAL;
    Inputs in = inputs_get();
    if (in.usb[port - 1] == plug) return EALREADY;
    std::vector<Ev> ev;
    if (plug) {
        port_host[port] = next_host++;
        set_entries(port, true);
        ev = stick_events(port, port_host[port], true);
    } else {
        set_entries(port, false);
        ev = stick_events(port, port_host[port], false);
    }
    int v[2] = {port, plug};
    inputs_update([](Inputs &i, void *c) { i.usb[static_cast<int *>(c)[0] - 1] = static_cast<int *>(c)[1]; }, v);
    // Up to the device's binding at once; the disk follows.
    constexpr size_t kFirst = 6;
    size_t first = plug ? kFirst : ev.size();
    for (size_t i = 0; i < first; ++i)
        if (int e = send_event(ev[i])) return e;
    if (plug) {
        std::thread([ev] {
            usleep(300 * 1000);
            for (size_t i = kFirst; i < ev.size(); ++i) send_event(ev[i]);
        }).detach();
    }
    return 0;
}

// Only the interface event: what a quiet device that brings no driver stack
// of its own would send.
int usb_event(int port, int add) {
    if (port < 1 || port > 2) return EINVAL;
    set_entries(port, add);
    int v[2] = {port, add};
    inputs_update([](Inputs &i, void *c) { i.usb[static_cast<int *>(c)[0] - 1] = static_cast<int *>(c)[1]; }, v);
    std::string dev = kRoot + "/1-" + std::to_string(port);
    return send_event({add ? "add" : "remove", dev + "/1-" + std::to_string(port) + ":1.0",
                       {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "INTERFACE=8/6/80"}});
}

int usb_burst(int count) {
    for (int i = 0; i < count; ++i) {
        std::string path = "/devices/virtual/vboard/noise" + std::to_string(i);
        if (int e = send_event({"change", path, {"SUBSYSTEM=vboard", "NOISE=" + std::to_string(i)}})) return e;
    }
    return 0;
}

}  // namespace vb
