// The live panel: the five LEDs as they are now, the fault the status code
// stands for, the board's inputs and the last log records. On a terminal it
// redraws in place; otherwise it prints one line per change.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board.h"

namespace vb {
namespace {

double secs(int64_t t, int64_t t0) { return double(t - t0) / 1e9; }

const char *lamp(int on) { return on ? "\x1b[1;32m(*)\x1b[0m" : "\x1b[2m( )\x1b[0m"; }

std::string bar_text(int port) {
    // Segments in the order the levels light them.
    static constexpr int kOrder[] = {0, 2, 1, 3, 4, 5, 6};
    std::string s = "[";
    int level = bar_level(port);
    for (int i = 0; i < 5; ++i) s += i < level ? "\x1b[1;32m#\x1b[0m" : ".";
    s += "]";
    char bits[32];
    int k = 0;
    for (int b : kOrder) bits[k++] = (port >> b) & 1 ? '-' : 'o';
    bits[k] = 0;
    return s + " level " + std::to_string(level) + "  segments " + bits;
}

std::string log_line(const LogRecord &r) {
    if (r.priority == -1) return "stderr: " + r.text;
    if (r.priority == -2) return "vboard: " + r.text;
    return "<" + std::to_string(r.priority) + "> " + r.text;
}

void draw(int64_t t0) {
    int64_t now = mono_ns();
    std::vector<LedEvent> tl = timeline_copy();
    LedReading r[kLedCount];
    for (int led = 0; led < kLedCount; ++led) r[led] = classify_led(tl, led, now);
    Inputs in = inputs_get();
    DaemonInfo d = daemon_info();
    std::string s = "\x1b[H\x1b[2J";
    char line[512];
    std::string dstate = d.state == DaemonState::Held      ? "held (not started)"
                         : d.state == DaemonState::Running ? "running, pid " + std::to_string(d.pid)
                                                           : "exited, status " + std::to_string(WEXITSTATUS(d.status));
    snprintf(line, sizeof line, "\x1b[1mvirtual board\x1b[0m  %.1f s   daemon %s   (Ctrl-C stops)\n\n",
             secs(now, t0), dstate.c_str());
    s += line;
    snprintf(line, sizeof line, "  ETH %s    USB1 %s    USB2 %s\n", lamp(r[0].on), lamp(r[1].on), lamp(r[2].on));
    s += line;
    std::string status = r[3].blinking ? (r[3].pattern ? "blinking pattern " + std::to_string(r[3].pattern) + ": " +
                                                             status_fault_text(r[3].pattern)
                                                       : std::string("blinking"))
                                       : (r[3].on ? "steady" : "dark: no fault");
    snprintf(line, sizeof line, "  STATUS %s  %s\n", lamp(r[3].on), status.c_str());
    s += line;
    int port = i2c_port(0x58);
    std::string bar = bar_text(port);
    if (r[4].blinking && r[4].pattern) bar += "   blinking pattern " + std::to_string(r[4].pattern);
    s += "  BAR " + bar + "\n\n";
    snprintf(line, sizeof line,
             "  eth0 cable %s, %d Mb/s %s   wlan0 %s%s   USB1 %s  USB2 %s\n"
             "  temperature %.2f C   power terminal %s  barrel %s\n"
             "  WPS %s   RSSI %d dBm   channel %d   %s   status tool %s\n\n",
             in.eth_cable ? "plugged" : "pulled", in.eth_speed, in.eth_full ? "full" : "half",
             in.wlan_up ? "up" : "down", in.wlan_addr ? " with address" : " without address",
             in.usb[0] ? "stick" : "-", in.usb[1] ? "stick" : "-", in.temp_mdeg / 1000.0,
             in.power_terminal < 0 ? "missing" : in.power_terminal ? "1" : "0",
             in.power_barrel < 0 ? "missing" : in.power_barrel ? "1" : "0",
             in.wps == 1 ? "running" : in.wps == 2 ? "succeeded" : in.wps == 3 ? ("failed " + std::to_string(in.wps_code)).c_str() : "idle",
             in.rssi, in.channel, in.topology.c_str(), in.tool_silent ? "silent" : "on");
    s += line;
    std::vector<LogRecord> logs = log_copy();
    size_t first = logs.size() > 12 ? logs.size() - 12 : 0;
    s += "  last log records:\n";
    for (size_t i = first; i < logs.size(); ++i) {
        std::string l = log_line(logs[i]);
        if (l.size() > 150) l.resize(150);
        snprintf(line, sizeof line, "  %8.3f %s\n", secs(logs[i].t_ns, t0), l.c_str());
        s += line;
    }
    (void)!write(1, s.data(), s.size());
}

}  // namespace

void panel_run(bool lines, bool quiet) {
    int64_t t0 = mono_ns();
    if (quiet) return;
    if (!lines) {
        (void)!write(1, "\x1b[?25l", 6);
        uint64_t seen = 0;
        for (;;) {
            seen = change_wait(seen, 100);
            draw(t0);
            usleep(20 * 1000);   // at most about 40 redraws a second
        }
    }
    size_t tl_seen = 0, log_seen = 0;
    int pattern_seen[kLedCount] = {};
    uint64_t seen = 0;
    for (;;) {
        seen = change_wait(seen, 250);
        int64_t now = mono_ns();
        std::vector<LedEvent> all = timeline_copy();
        for (size_t i = tl_seen; i < all.size(); ++i) {
            const LedEvent &e = all[i];
            if (e.led == kLedBar)
                printf("%9.3f BAR level %d (0x%02X)\n", secs(e.t_ns, t0), bar_level(e.raw), e.raw);
            else
                printf("%9.3f %s %s\n", secs(e.t_ns, t0), kLedNames[e.led], e.on ? "on" : "off");
        }
        tl_seen = all.size();
        for (int led = 0; led < kLedCount; ++led) {
            int p = classify_led(all, led, now).pattern;
            if (p != pattern_seen[led]) {
                pattern_seen[led] = p;
                if (p) printf("%9.3f %s pattern %d %s\n", secs(now, t0), kLedNames[led], p,
                              led == 3 ? status_fault_text(p) : "");
            }
        }
        std::vector<LogRecord> logs = log_copy(log_seen);
        for (const LogRecord &r : logs) printf("%9.3f log %s\n", secs(r.t_ns, t0), log_line(r).c_str());
        log_seen += logs.size();
        fflush(stdout);
    }
}

}  // namespace vb
