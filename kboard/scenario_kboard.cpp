// kboard-test FILE...: scenario files on the kernel board. One guest boot
// serves every file: before each, the guest is put back to the board's
// starting state (links up, no sticks, 40 degrees, both supplies, Wi-Fi
// associated at -55 dBm, no WPS marker, `as` answering 0) and the daemon
// started afresh, so each scenario meets the device as the virtual board's
// fresh board shows it. The steps and expectations are those of
// `vboard test`, judged by the same checker from the LED changes the
// guest's agent reports; each board command becomes what the kernel needs
// for it (QMP for cables and sticks, the I2C model's knobs, gpio-mockup's
// lines, files the Wi-Fi tool prints). A command the kernel board cannot
// carry out fails its scenario with the reason, before the daemon starts.
//   kboard-test [--junit FILE] [--out DIR] FILE...
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "guest.h"
#include "scenario.h"

namespace {

constexpr const char *kKnobs = "/sys/kernel/debug/kboard";
constexpr const char *kLines = "/sys/kernel/debug/gpio-mockup/gpiochip0";
// The guest's hub driver is slow under emulation: a stick's interface
// appears within seconds, a minute at worst on a loaded host.
constexpr int kStickLimitMs = 60000;

struct Wifi {
    int rssi = -55, channel = 6, wps = 0, wps_code = 0, silent = 0;
    std::string topology = "Infrastructure";
};

struct KBoard {
    int64_t zero_ns = 0;      // the daemon's start, guest clock
    Wifi wifi;
    bool backend[3] = {false, false, false};
    bool plugged[3] = {false, false, false};
    size_t log_lines = 0;
};

std::string sh(const std::string &script) {
    std::string out;
    int rc = kb::guest_sh(script, &out);
    if (rc == 0) return "";
    return "guest: " + script + ": " + (rc < 0 ? std::string("no answer") : "status " + std::to_string(rc) + " " + out);
}

std::string qmp(const std::string &cmd, const std::string &args) {
    std::string err;
    return kb::qmp(cmd, args, &err) ? "" : cmd + ": " + err;
}

std::string wifi_write(const Wifi &w) {
    std::string text;
    if (!w.silent) {
        char buf[512];
        snprintf(buf, sizeof buf,
                 "Interface:             wlan0\\nSSID:                  kboard\\nWPS Mode:              %s\\n"
                 "Topology:              %s\\nChannel:               %d\\nRSSI:                  %d dBm\\n",
                 w.wps == 1 ? "Yes" : "No", w.topology.c_str(), w.channel, w.rssi);
        text = buf;
    }
    std::string script = "printf '" + text + "' >/run/kb/wpa_stat.new && mv /run/kb/wpa_stat.new /run/kb/wpa_stat";
    script += w.wps == 2 ? " && touch /tmp/wps.success" : " && rm -f /tmp/wps.success";
    script += w.wps == 3 ? " && echo " + std::to_string(w.wps_code) + " >/tmp/wps.failed" : " && rm -f /tmp/wps.failed";
    return sh(script);
}

std::string stick(KBoard *b, int port, bool plug) {
    const std::string p = std::to_string(port);
    if (b->plugged[port] == plug) return "";
    if (!b->backend[port]) {
        std::string e = qmp("blockdev-add", R"({"driver":"null-co","node-name":"stick)" + p +
                                                R"(","size":67108864,"read-zeroes":true})");
        if (!e.empty()) return e;
        b->backend[port] = true;
    }
    std::string e = plug ? qmp("device_add", R"({"driver":"usb-storage","id":"usb)" + p + R"(","drive":"stick)" + p +
                                                 R"(","bus":"ohci.0","port":")" + p + R"("})")
                         : qmp("device_del", R"({"id":"usb)" + p + R"("})");
    if (!e.empty()) return e;
    if (!plug && !kb::qmp_wait_event("DEVICE_DELETED", 10000)) return "stick " + p + " not removed within 10 s";
    b->plugged[port] = plug;
    // The command returns once the kernel has (or no longer has) the
    // interface, as the virtual board's does once its uevent is sent.
    const std::string check = std::string(plug ? "" : "! ") + "test -e /sys/bus/usb/devices/1-" + p + ":1.0";
    for (int64_t end = vb::mono_ns() + int64_t(kStickLimitMs) * 1000000; vb::mono_ns() < end; usleep(100000))
        if (kb::guest_sh(check) == 0) return "";
    return "the guest did not see stick " + p + (plug ? " plugged" : " removed") + " within 60 s";
}

std::string start_daemon() {
    // The status of its end kept where a sample finds it: 128+N for a signal.
    return sh("rm -f /run/kb/diag.status; (/usr/sbin/diag </dev/null >>/var/log/diag.out 2>&1; "
              "echo $? >/run/kb/diag.status) >/dev/null 2>&1 &");
}

std::string stop_daemon() {
    return sh("if pidof diag >/dev/null; then kill $(pidof diag); fi; i=0; "
              "while pidof diag >/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
              "if pidof diag >/dev/null; then kill -9 $(pidof diag); sleep 1; fi; ! pidof diag >/dev/null");
}

// What a board command is on the kernel board; "" once done, else why not.
std::string command(void *ctx, const std::string &text) {
    auto *b = static_cast<KBoard *>(ctx);
    std::vector<std::string> a = sc::split_words(text);
    const std::string c = a.empty() ? "" : a[0];
    const size_t n = a.size();
    auto arg = [&](size_t i) { return i < n ? a[i] : std::string(); };
    if (c == "help" || c == "state" || c == "timeline" || c == "log" || c == "vcd" ||
        (c == "i2c" && (arg(1) == "log" || arg(1) == "lock")) || (c == "daemon" && (arg(1) == "status" || arg(1) == "stats")))
        return "";
    if (c == "usb" && (arg(1) == "plug" || arg(1) == "unplug")) return stick(b, atoi(arg(2).c_str()), arg(1) == "plug");
    if (c == "eth" && arg(1) == "cable") return qmp("set_link", std::string(R"({"name":"net0","up":)") + (arg(2) == "plug" ? "true" : "false") + "}");
    if (c == "eth" && arg(1) == "speed") return sh("ethtool -s eth0 speed " + arg(2) + " duplex " + arg(4));
    if (c == "temp") return sh("echo " + std::to_string(long(atof(arg(1).c_str()) * 1000)) + " >" + kKnobs + "/temp_mdeg");
    if (c == "power" && arg(2) != "missing")
        return sh("echo " + arg(2) + " >" + kLines + "/" + (arg(1) == "terminal" ? "66" : "65"));
    if (c == "wlan" && n == 2) return sh("ip link set wlan0 " + arg(1));
    if (c == "wlan" && arg(1) == "addr")
        return sh(arg(2) == "add" ? "ip addr add 10.0.3.15/24 dev wlan0" : "ip addr flush dev wlan0");
    if (c == "rssi" || c == "channel" || c == "topology" || (c == "tool" && arg(1) != "hang") || c == "wps") {
        Wifi &w = b->wifi;
        if (c == "rssi") w.rssi = atoi(arg(1).c_str());
        if (c == "channel") w.channel = atoi(arg(1).c_str());
        if (c == "topology") w.topology = arg(1);
        if (c == "tool") w.silent = arg(1) == "silent";
        if (c == "wps") {
            w.wps = arg(1) == "start" ? 1 : arg(1) == "success" ? 2 : arg(1) == "fail" ? 3 : 0;
            w.wps_code = atoi(arg(2).c_str());
        }
        return wifi_write(w);
    }
    if (c == "as" && arg(1) == "answer") return sh("echo " + arg(2) + " >/run/kb/as_byte");
    if (c == "i2c" && arg(1) == "fail" && arg(3) != "eio")
        return sh("echo " + std::string(arg(3) == "off" ? "-1" : std::to_string(strtol(arg(2).c_str(), nullptr, 0))) +
                  " >" + kKnobs + "/nak");
    if (c == "daemon" && arg(1) == "start") return start_daemon();
    if (c == "daemon" && arg(1) == "restart") {
        std::string e = stop_daemon();
        return e.empty() ? start_daemon() : e;
    }
    return "\"" + text + "\" cannot run on the kernel board: " +
           (c == "as" ? "its `as` service only answers a byte"
            : c == "usb" ? "the kernel makes uevents only for real devices"
            : c == "power" ? "gpio-mockup always has both lines"
            : c == "i2c" ? "the I2C model only stops acknowledging an address"
            : c == "syslog" ? "BusyBox's logger cannot be restarted under the daemon"
            : c == "tool" ? "the status tool cannot hang in the guest"
                          : "no kernel counterpart");
}

int priority_of(const std::string &facility_level) {
    static const char *kLevels[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
    size_t dot = facility_level.find('.');
    std::string level = dot == std::string::npos ? "" : facility_level.substr(dot + 1);
    for (int i = 0; i < 8; ++i)
        if (level.rfind(kLevels[i], 0) == 0) return 8 + i;
    return -1;
}

std::string observe(void *ctx, sc::Observation *o) {
    auto *b = static_cast<KBoard *>(ctx);
    o->now_ns = kb::guest_now();
    // A fresh board's LEDs begin with the daemon: what the lines showed
    // before it started (left by the previous scenario's daemon) counts as
    // their state at its start, as the kernel keeps a line's level. Taking
    // the old changes at their own times would let a level from the last
    // scenario pass for one this daemon showed.
    // A line the daemon's start-up changes (setting an active-low line's
    // direction lights it for a moment, as on a fresh board) begins with
    // those writes instead: a level pinned at the start would otherwise
    // stand as a dark run before that flash. The start-up sets every line
    // up before the first pass, a second after the start.
    constexpr int64_t kStartupNs = 1000000000;
    std::vector<vb::LedEvent> all = kb::timeline();
    o->leds.clear();
    for (int led = 0; led < vb::kLedCount; ++led) {
        const vb::LedEvent *last = nullptr;
        bool set_up_at_start = false;
        for (const vb::LedEvent &e : all) {
            if (e.led != led) continue;
            if (e.t_ns < b->zero_ns) last = &e;
            else if (e.t_ns < b->zero_ns + kStartupNs) set_up_at_start = true;
        }
        if (last && !set_up_at_start) o->leds.push_back({b->zero_ns, led, last->on, last->raw});
    }
    for (const vb::LedEvent &e : all)
        if (e.t_ns >= b->zero_ns) o->leds.push_back(e);
    // BusyBox syslogd: "Dec 16 18:00:00 host user.err diag: ...". A record
    // is stamped when it is first seen: the log has whole seconds only.
    std::string out;
    if (kb::guest_sh("tail -n +" + std::to_string(b->log_lines + 1) + " /var/log/messages", &out) < 0)
        return "the guest's agent does not answer";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        ++b->log_lines;
        std::istringstream f(line);
        std::string mon, day, time, host, fl;
        if (!(f >> mon >> day >> time >> host >> fl)) continue;
        std::string text;
        std::getline(f, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        o->log.push_back({o->now_ns, priority_of(fl), text});
    }
    return "";
}

std::string sample(void *, const sc::Condition &c, sc::Sample *s) {
    if (c.kind == sc::CondKind::Daemon) {
        std::string out;
        if (kb::guest_sh("pidof diag >/dev/null && echo running || cat /run/kb/diag.status", &out) < 0)
            return "the guest's agent does not answer";
        if (out.rfind("running", 0) == 0) {
            s->value = 1;
        } else if (!out.empty()) {
            int st = atoi(out.c_str());
            s->value = 2;
            s->status = st > 128 ? st - 128 : st << 8;
        } else {
            s->value = 0;
        }
        return "";
    }
    char cmd[96];
    if (c.reg < 0) snprintf(cmd, sizeof cmd, "i2cget -y 0 0x%02x", c.addr);
    else snprintf(cmd, sizeof cmd, "i2cget -y 0 0x%02x 0x%02x %s", c.addr, c.reg, c.word ? "w" : "b");
    std::string out;
    int rc = kb::guest_sh(cmd, &out);
    if (rc < 0) return "the guest's agent does not answer";
    s->value = -1;
    if (rc == 0) {
        long v = strtol(out.c_str(), nullptr, 0);
        s->value = c.word ? int(((v & 0xff) << 8) | ((v >> 8) & 0xff)) : int(v & 0xff);
    }
    return "";
}

// Back to the starting state, then the scenario's own starting inputs.
std::string reset(KBoard *b, const sc::Scenario &s) {
    std::string e = stop_daemon();
    if (!e.empty()) return e;
    for (int port : {1, 2})
        if (!(e = stick(b, port, false)).empty()) return e;
    for (const char *nic : {"net0", "net1"})
        if (!(e = qmp("set_link", std::string(R"({"name":")") + nic + R"(","up":true})")).empty()) return e;
    b->wifi = Wifi{};
    if (!(e = wifi_write(b->wifi)).empty()) return e;
    e = sh(std::string("echo 40000 >") + kKnobs + "/temp_mdeg && echo -1 >" + kKnobs + "/nak && echo 1 >" + kLines +
           "/65 && echo 1 >" + kLines + "/66 && echo 0 >/run/kb/as_byte && ethtool -s eth0 speed 1000 duplex full && "
           "ip link set wlan0 up && (ip addr show dev wlan0 | grep -q 10.0.3.15 || ip addr add 10.0.3.15/24 dev wlan0)");
    if (!e.empty()) return e;
    for (const std::string &cmd : s.set)
        if (!(e = command(b, cmd)).empty()) return "set \"" + cmd + "\": " + e;
    return "";
}

// The failed run's log (the guest's system log since the daemon started)
// and report, beside the JUnit file.
void keep(const sc::Scenario &s, sc::Result &r, const std::string &dir, size_t log_start) {
    mkdir(dir.c_str(), 0755);
    std::string base = s.file.substr(s.file.rfind('/') + 1);
    base = dir + "/" + base.substr(0, base.rfind('.'));
    std::string log;
    kb::guest_sh("tail -n +" + std::to_string(log_start + 1) + " /var/log/messages", &log);
    bool ok = true;
    for (const auto &[path, text] : {std::pair<std::string, std::string>{base + ".log", log},
                                     {base + ".txt", s.file + ": " + s.name + "\n" + r.report}}) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        ok = ok && fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
    }
    r.report += ok ? "    kept: " + base + ".log, " + base + ".txt\n" : "    could not write " + base + ".*\n";
}

// A command no step of `s` can carry out here, before anything runs.
std::string unsupported(const sc::Scenario &s) {
    static const char *kNo[] = {"usb event", "usb burst", "power terminal missing", "power barrel missing",
                                "as silent", "as error", "as off", "i2c hold", "syslog restart", "tool hang"};
    std::vector<std::string> cmds = s.set;
    for (const sc::Step &st : s.steps)
        if (st.kind == sc::StepKind::Do) cmds.push_back(st.command);
    for (const std::string &c : cmds) {
        std::string flat;
        for (const std::string &w : sc::split_words(c)) flat += (flat.empty() ? "" : " ") + w;
        for (const char *no : kNo)
            if (flat.rfind(no, 0) == 0) return "\"" + flat + "\" has no kernel counterpart";
        if (flat.rfind("i2c fail", 0) == 0 && flat.find(" eio") != std::string::npos)
            return "\"" + flat + "\": the I2C model only stops acknowledging an address";
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    std::string junit, out_dir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--junit" && i + 1 < argc) junit = argv[++i];
        else if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
        else if (a[0] == '-') {
            fprintf(stderr, "usage: kboard-test [--junit FILE] [--out DIR] FILE...\n");
            return 2;
        } else files.push_back(a);
    }
    if (files.empty()) {
        fprintf(stderr, "usage: kboard-test [--junit FILE] [--out DIR] FILE...\n");
        return 2;
    }
    std::vector<sc::Scenario> ss(files.size());
    bool usable = true;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string err;
        if (!sc::scenario_load(files[i], &ss[i], &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            usable = false;
        }
    }
    if (!usable) return 2;
    signal(SIGPIPE, SIG_IGN);
    kb::GuestPaths p{KBOARD_SCRIPT, KBOARD_WORK, KBOARD_DIAG, KBOARD_AGENT, KBOARD_AS};
    std::string err;
    const int64_t t0 = vb::mono_ns();
    if (!kb::guest_boot(p, &err)) {
        fprintf(stderr, "kboard-test: %s\n", err.c_str());
        kb::guest_shutdown();
        return 1;
    }
    printf("kboard-test: guest up in %.1f s\n", double(vb::mono_ns() - t0) / 1e9);
    std::vector<sc::Result> rs(ss.size());
    KBoard b;
    int passed = 0;
    for (size_t i = 0; i < ss.size(); ++i) {
        sc::Result &r = rs[i];
        const int64_t began = vb::mono_ns();
        std::string why = unsupported(ss[i]);
        if (!why.empty()) {
            r.board_error = true;
            r.report = "  cannot run on the kernel board: " + why + "\n";
        } else if (!(why = reset(&b, ss[i])).empty() || (b.zero_ns = kb::guest_now(), !(why = start_daemon()).empty())) {
            r.board_error = true;
            r.report = "  the guest failed: " + why + "\n";
        } else {
            sc::BoardOps ops{&b, command, observe, sample};
            const size_t log_start = b.log_lines;
            r = sc::run_steps(ss[i], ops, b.zero_ns);
            if (!r.passed && !out_dir.empty()) keep(ss[i], r, out_dir, log_start);
        }
        r.seconds = double(vb::mono_ns() - began) / 1e9;
        passed += r.passed;
        printf("%s  %-48s %6.1f s  %s\n", r.passed ? "PASS" : r.board_error ? "ERROR" : "FAIL", ss[i].name.c_str(),
               r.seconds, ss[i].file.c_str());
        if (!r.passed) printf("%s", r.report.c_str());
        fflush(stdout);
    }
    kb::guest_shutdown();
    printf("%d of %zu scenarios passed on the kernel board in %.1f s\n", passed, rs.size(),
           double(vb::mono_ns() - t0) / 1e9);
    if (!junit.empty()) {
        FILE *f = fopen(junit.c_str(), "we");
        if (!f) return 2;
        fputs(sc::junit_xml(ss, rs, "kboard").c_str(), f);
        fclose(f);
    }
    return size_t(passed) == rs.size() ? 0 : 1;
}
