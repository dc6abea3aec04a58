// The live panel: the five LEDs as they are now, the fault the status code
// stands for, the board's inputs and the last log records. On a terminal it
// redraws in place; otherwise it prints one line per change.
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // Built by appending to one string: gcc 12 at -O3 misreads the chain of
    // temporaries that `"<" + std::to_string(p) + "> " + text` makes and
    // warns of an overlapping memcpy (-Wrestrict) inside libstdc++.
    char prefix[24];
    if (r.priority == -1) snprintf(prefix, sizeof prefix, "stderr: ");
    else if (r.priority == -2) snprintf(prefix, sizeof prefix, "vboard: ");
    else snprintf(prefix, sizeof prefix, "<%d> ", r.priority);
    std::string s(prefix);
    s.append(r.text);
    return s;
}

std::string file_text(const char *path, bool *exists) {
    std::string out;
    FILE *f = fopen(path, "r");
    *exists = f != nullptr;
    if (!f) return out;
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    out.assign(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
    return out;
}

// The WPS marker files as the daemon finds them in the board's /tmp.
std::string markers_text() {
    bool ok_exists, failed_exists;
    file_text("/tmp/wps.success", &ok_exists);
    std::string code = file_text("/tmp/wps.failed", &failed_exists);
    std::string s = "wps.success ";
    s += ok_exists ? "present" : "-";
    s += ", wps.failed ";
    s += failed_exists ? "\"" + code + "\"" : "-";
    return s;
}

// `counters` adds the query counts, which move on every pass of the daemon:
// the panel shows them, the line mode leaves them out.
std::string as_text(const AsInfo &a, bool counters = true) {
    std::string s;
    switch (a.mode) {
    case AsMode::Answer: s = "answers " + std::to_string(a.byte) + (a.byte ? " (Wi-Fi faults suppressed)" : ""); break;
    case AsMode::Silent: s = counters ? "silent (" + std::to_string(a.unanswered) + " unanswered)" : "silent"; break;
    case AsMode::Error: s = "refuses (error flag)"; break;
    case AsMode::Off: s = "absent (no socket)"; break;
    }
    if (a.mode != AsMode::Off && !a.listening) s += " NOT LISTENING";
    return counters ? s + ", " + std::to_string(a.queries) + " queries" : s;
}

const char *band(int channel) { return channel >= 36 && channel <= 165 ? "5 GHz" : "2.4 GHz"; }

std::string wps_text(const Inputs &in) {
    switch (in.wps) {
    case 1: return "in progress";
    case 2: return "succeeded";
    case 3: return "failed, code " + std::to_string(in.wps_code);
    default: return "idle";
    }
}

std::string power_text(int v) { return v < 0 ? "missing" : v ? "1" : "0"; }

// One line of the board's inputs, for the line mode: what a person sets or
// pulls, without counters, so that it changes only when an input does.
std::string inputs_line(const Inputs &in, const AsInfo &a) {
    char line[512];
    snprintf(line, sizeof line,
             "inputs: eth0 %s %d/%s; usb %s/%s; temp %.2f C; power terminal %s barrel %s; "
             "wlan0 %s %s; rssi %d dBm, channel %d (%s), %s; tool %s; wps %s [%s]; as %s",
             in.eth_cable ? "plugged" : "pulled", in.eth_speed, in.eth_full ? "full" : "half",
             in.usb[0] ? "stick" : "-", in.usb[1] ? "stick" : "-", in.temp_mdeg / 1000.0,
             power_text(in.power_terminal).c_str(), power_text(in.power_barrel).c_str(), in.wlan_up ? "up" : "down",
             in.wlan_addr ? "with address" : "without address", in.rssi, in.channel, band(in.channel),
             in.topology.c_str(), in.tool_silent ? "silent" : "on", wps_text(in).c_str(), markers_text().c_str(),
             as_text(a, false).c_str());
    return line;
}

std::string daemon_text(const DaemonInfo &d) {
    if (d.state == DaemonState::Held) return "held (not started)";
    if (d.state == DaemonState::Running) return "running, pid " + std::to_string(d.pid);
    if (WIFSIGNALED(d.status)) return "killed by signal " + std::to_string(WTERMSIG(d.status));
    return "exited, status " + std::to_string(WEXITSTATUS(d.status));
}

void draw(int64_t t0) {
    int64_t now = mono_ns();
    std::vector<LedEvent> tl = timeline_recent(now - kReadingWindowNs);
    LedReading r[kLedCount];
    for (int led = 0; led < kLedCount; ++led) r[led] = classify_led(tl, led, now);
    Inputs in = inputs_get();
    DaemonInfo d = daemon_info();
    AsInfo as = as_info();
    std::string s = "\x1b[H";
    char line[512];
    snprintf(line, sizeof line, "\x1b[1mvirtual board\x1b[0m  %.1f s   daemon %s   (Ctrl-C stops)\x1b[K\n\x1b[K\n",
             secs(now, t0), daemon_text(d).c_str());
    s += line;
    snprintf(line, sizeof line, "  ETH %s    USB1 %s    USB2 %s\x1b[K\n", lamp(r[0].on), lamp(r[1].on), lamp(r[2].on));
    s += line;
    std::string status = r[3].blinking ? (r[3].pattern ? "blinking pattern " + std::to_string(r[3].pattern) + ": " +
                                                             status_fault_text(r[3].pattern)
                                                       : std::string("blinking"))
                                       : (r[3].on ? "steady" : "dark: no fault");
    snprintf(line, sizeof line, "  STATUS %s  %s\x1b[K\n", lamp(r[3].on), status.c_str());
    s += line;
    int port = i2c_port(0x58);
    std::string bar = bar_text(port);
    if (r[4].blinking)
        bar += r[4].pattern ? "   blinking pattern " + std::to_string(r[4].pattern) + ": " + bar_pattern_text(r[4].pattern)
                            : std::string("   blinking");
    s += "  BAR " + bar + "\x1b[K\n\x1b[K\n";
    snprintf(line, sizeof line,
             "  Ethernet  eth0 cable %s, %d Mb/s %s duplex\x1b[K\n"
             "  USB       port 1 %s, port 2 %s\x1b[K\n"
             "  Sensors   temperature %.2f C, power terminal %s, barrel %s\x1b[K\n"
             "  Wi-Fi     wlan0 %s, %s   RSSI %d dBm   channel %d (%s)   topology %s\x1b[K\n"
             "            status tool %s, WPS %s   markers: %s\x1b[K\n"
             "            as service %s\x1b[K\n\x1b[K\n",
             in.eth_cable ? "plugged" : "pulled", in.eth_speed, in.eth_full ? "full" : "half",
             in.usb[0] ? "stick" : "-", in.usb[1] ? "stick" : "-", in.temp_mdeg / 1000.0,
             power_text(in.power_terminal).c_str(), power_text(in.power_barrel).c_str(), in.wlan_up ? "up" : "down",
             in.wlan_addr ? "with IPv4 address" : "without IPv4 address", in.rssi, in.channel, band(in.channel),
             in.topology.c_str(), in.tool_silent ? "silent" : "on", wps_text(in).c_str(), markers_text().c_str(),
             as_text(as).c_str());
    s += line;
    std::vector<LogRecord> logs = log_tail(12);
    s += "  last log records:\x1b[K\n";
    for (size_t i = 0; i < logs.size(); ++i) {
        std::string l = log_line(logs[i]);
        winsize ws{};
        size_t room = ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 40 ? ws.ws_col - 12 : 150;
        if (l.size() > room) l.resize(room);   // one screen line per record
        snprintf(line, sizeof line, "  %8.3f %s\x1b[K\n", secs(logs[i].t_ns, t0), l.c_str());
        s += line;
    }
    s += "\x1b[J";   // clears what a longer earlier frame left below
    (void)!write(1, s.data(), s.size());
}

}  // namespace

void panel_run(bool lines, bool quiet) {
    int64_t t0 = mono_ns();
    if (quiet) return;
    if (!lines) {
        (void)!write(1, "\x1b[?25l\x1b[2J", 10);
        uint64_t seen = 0;
        for (;;) {
            seen = change_wait(seen, 100);
            draw(t0);
            usleep(20 * 1000);   // at most about 40 redraws a second
        }
    }
    // A line only for what a person would call a change: an LED turning on
    // or off (the bar: another port byte), a blink code starting or ending,
    // an input, a log record. Rewrites of the value an LED already shows stay
    // out, and so do the single flashes of a code already named.
    size_t tl_seen = 0, log_seen = 0;
    int pattern_seen[kLedCount] = {};
    int shown[kLedCount];
    std::fill(shown, shown + kLedCount, -1);
    std::string inputs_seen;
    uint64_t seen = 0;
    int64_t sampled = 0;  // when the inputs were last read
    for (;;) {
        seen = change_wait(seen, 250);
        int64_t now = mono_ns();
        std::vector<LedEvent> fresh = timeline_copy(tl_seen);
        // Read after the LED writes: an input changed later caused none of
        // them. One changed before some of them is printed before them, so
        // that a line never shows an effect ahead of its cause.
        std::string inputs = inputs_line(inputs_get(), as_info());
        int64_t inputs_at = inputs_changed_ns();
        if (inputs_at <= sampled) inputs_at = now;  // a change with no time of its own
        sampled = mono_ns();
        bool inputs_due = inputs != inputs_seen;
        auto print_inputs = [&] {
            printf("%9.3f %s\n", secs(inputs_at, t0), inputs.c_str());
            inputs_seen = inputs;
            inputs_due = false;
        };
        for (const LedEvent &e : fresh) {
            if (inputs_due && e.t_ns >= inputs_at) print_inputs();
            int value = e.led == kLedBar ? e.raw : e.on;
            if (pattern_seen[e.led] || value == shown[e.led]) continue;
            shown[e.led] = value;
            if (e.led == kLedBar)
                printf("%9.3f BAR level %d (0x%02X)\n", secs(e.t_ns, t0), bar_level(e.raw), e.raw);
            else
                printf("%9.3f %s %s\n", secs(e.t_ns, t0), kLedNames[e.led], e.on ? "on" : "off");
        }
        if (inputs_due) print_inputs();
        tl_seen += fresh.size();
        std::vector<LedEvent> recent = timeline_recent(now - kReadingWindowNs);
        for (int led = 0; led < kLedCount; ++led) {
            LedReading r = classify_led(recent, led, now);
            int p = r.pattern;
            if (p == pattern_seen[led]) continue;
            if (p) {
                printf("%9.3f %s pattern %d %s\n", secs(now, t0), kLedNames[led], p,
                       led == 3 ? status_fault_text(p) : led == kLedBar ? bar_pattern_text(p) : "");
            } else {
                // The flashes were not shown: say what the LED stays at.
                int raw = -1;
                for (const LedEvent &e : recent)
                    if (e.led == led) raw = e.raw;
                shown[led] = led == kLedBar ? raw : r.on;
                if (led == kLedBar)
                    printf("%9.3f BAR pattern %d ended, level %d (0x%02X)\n", secs(now, t0), pattern_seen[led],
                           bar_level(raw), raw);
                else
                    printf("%9.3f %s pattern %d ended, %s\n", secs(now, t0), kLedNames[led], pattern_seen[led],
                           r.on ? "on" : "off");
            }
            pattern_seen[led] = p;
        }
        std::vector<LogRecord> logs = log_copy(log_seen);
        for (const LogRecord &r : logs) printf("%9.3f log %s\n", secs(r.t_ns, t0), log_line(r).c_str());
        log_seen += logs.size();
        fflush(stdout);
    }
}

}  // namespace vb
