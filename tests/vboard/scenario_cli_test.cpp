// `vboard test` end to end: a file with a mistake is refused before any
// board starts (exit 2), a failing scenario reports its step and keeps the
// run's waveform and log (exit 1), JUnit XML names both; and every form of
// the scenario command table is one the live board takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "proto.h"
#include "scenario.h"

namespace {

std::string work_dir() {
    std::string d = std::string(TEST_WORK_DIR) + "/scenario_cli." + std::to_string(getpid());
    mkdir(d.c_str(), 0755);
    return d;
}

void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs vboard with `args`; its exit status and its output (stdout and stderr).
int vboard(const std::string &args, std::string *out) {
    std::string cmd = std::string(VBOARD_BINARY) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ScenarioCli, MistakesAreRefusedBeforeAnyBoardStarts) {
    const std::string d = work_dir();
    put(d + "/good.yaml", "name: fine\nsteps:\n  - wait: 1s\n");
    put(d + "/led.yaml", "name: x\nsteps:\n  - expect: {led: WLAN, is: on}\n");
    put(d + "/cmd.yaml", "name: x\nsteps:\n  - wait: 1s\n  - do: usb plug 3\n");
    std::string out;
    const int64_t t0 = vb::mono_ns();
    EXPECT_EQ(vboard("test " + d + "/good.yaml " + d + "/led.yaml " + d + "/cmd.yaml", &out), 2) << out;
    EXPECT_NE(out.find(d + "/led.yaml:3:19: led: unknown LED \"WLAN\""), std::string::npos) << out;
    EXPECT_NE(out.find(d + "/cmd.yaml:4:9: do: board command \"usb plug 3\" does not fit"), std::string::npos) << out;
    // Both mistakes reported, and no board was started for the good file.
    EXPECT_EQ(out.find("PASS"), std::string::npos) << out;
    EXPECT_LT(double(vb::mono_ns() - t0) / 1e9, 5.0) << "a board seems to have run";
    out.clear();
    EXPECT_EQ(vboard("test " + d + "/missing.yaml", &out), 2) << out;
}

TEST(ScenarioCli, FailureReportsTheStepAndKeepsTheRunsWaveformAndLog) {
    const std::string d = work_dir();
    // USB1 never lights without a stick: the expectation must fail, at its line.
    put(d + "/pass.yaml", "name: eth lit\nset: [wlan down]\nsteps:\n  - expect: {led: ETH, is: on}\n    within: 8s\n");
    put(d + "/fail.yaml",
        "name: usb1 without a stick\nset: [wlan down]\nsteps:\n  - expect: {led: ETH, is: on}\n    within: 8s\n"
        "  - do: usb plug 2\n  - expect: {led: USB1, is: on}\n    within: 3s\n");
    std::string out;
    const std::string junit = d + "/junit.xml";
    EXPECT_EQ(vboard("test -j 2 --junit " + junit + " " + d + "/pass.yaml " + d + "/fail.yaml", &out), 1) << out;
    EXPECT_NE(out.find("PASS  eth lit"), std::string::npos) << out;
    EXPECT_NE(out.find("FAIL  usb1 without a stick"), std::string::npos) << out;
    EXPECT_NE(out.find("step 3 (" + d + "/fail.yaml:7:5): expect: USB1 steady on, within 3s"), std::string::npos)
        << out;
    EXPECT_NE(out.find("seen: not within 3s; last written off"), std::string::npos) << out;
    // The timeline around it shows what did happen: USB2 lit.
    EXPECT_NE(out.find("USB1   off"), std::string::npos) << out;
    const std::string kept = d + "/vboard-test-out/fail";
    EXPECT_NE(slurp(kept + ".vcd").find("$enddefinitions"), std::string::npos);
    EXPECT_NE(slurp(kept + ".log").find("max7325_Init() success"), std::string::npos) << slurp(kept + ".log");
    EXPECT_NE(slurp(kept + ".txt").find("USB1 steady on"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((d + "/vboard-test-out/pass.vcd").c_str(), &st), 0) << "a passing run's waveform kept";
    const std::string xml = slurp(junit);
    EXPECT_NE(xml.find("tests=\"2\" failures=\"1\" errors=\"0\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message="), std::string::npos) << xml;
}

TEST(ScenarioCli, RecordedSessionReplaysOnAFreshBoard) {
    const std::string d = work_dir(), file = d + "/recorded.yaml";
    const std::string sock = "@vboard-record-" + std::to_string(getpid());
    unlink(file.c_str());
    std::string cmd = std::string(VBOARD_BINARY) + " run --quiet --record " + file + " --sock " + sock +
                      " --set 'wlan down' >/dev/null 2>&1 &";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string out;
    for (int i = 0; i < 300 && !vb::proto_request(sock, {"daemon", "status"}, &out); ++i) usleep(20000);
    // A session as a person would drive it: commands, some in a burst,
    // queries between them (not recorded).
    struct Row {
        const char *cmd;
        int pause_ms;
    } rows[] = {{"usb plug 1", 5000}, {"state", 0},         {"temp 90", 9000},
                {"temp 40", 300},     {"eth cable pull", 9000}, {"eth cable plug", 5000}};
    usleep(5000 * 1000);
    for (const Row &r : rows) {
        ASSERT_TRUE(vb::proto_request(sock, sc::split_words(r.cmd), &out)) << r.cmd << ": " << out;
        usleep(useconds_t(r.pause_ms) * 1000);
    }
    vb::proto_request(sock, {"stop"}, &out);
    std::string text;
    for (int i = 0; i < 100 && (text = slurp(file)).find("eth cable plug") == std::string::npos; ++i) usleep(100000);
    for (const char *want : {"set:\n  - \"wlan down\"", "- do: \"usb plug 1\"", "- do: \"temp 90\"",
                             "{led: STATUS, blinks: 4}", "{led: STATUS, blinks: 1}", "{led: USB1, is: on}",
                             "had not settled"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;
    EXPECT_EQ(text.find("state"), std::string::npos) << "a query was recorded";
    out.clear();
    EXPECT_EQ(vboard("test --out " + d + "/replay " + file, &out), 0) << text << "\n" << out;
}

TEST(ScenarioCli, EveryFormOfTheCommandTableIsOneTheBoardTakes) {
    Vboard b;
    VboardOptions o;
    o.start_daemon = false;
    ASSERT_TRUE(vboard_start(&b, o)) << b.error;
    for (const std::string &form : sc::board_command_forms()) {
        // The form with its first choices and its ranges' lowest values.
        std::string cmd;
        for (std::string w : sc::split_words(form)) {
            if (w[0] == '[') continue;
            if (w[0] == '#' || w[0] == '%') w = w.substr(1, w.find("..", 2) - 1);
            else if (w == "$") w = "Infrastructure";
            else w = w.substr(0, w.find('|'));
            cmd += (cmd.empty() ? "" : " ") + w;
        }
        if (cmd == "daemon start" || cmd == "i2c hold 1") continue;   // would start or wait on the daemon
        ASSERT_EQ(sc::board_command_check(sc::split_words(cmd)), "") << cmd;
        std::string text;
        vboard_cmd(&b, cmd, &text);
        EXPECT_EQ(text.find("usage"), std::string::npos) << cmd << ": " << text;
        EXPECT_EQ(text.find("unknown command"), std::string::npos) << cmd << ": " << text;
    }
    // And the other way: every command the board's help names is in the table.
    std::string help;
    ASSERT_TRUE(vboard_cmd(&b, "help", &help));
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        line += " | ";
        for (size_t at = 0, bar; (bar = line.find(" | ", at)) != std::string::npos; at = bar + 3) {
            std::vector<std::string> w = sc::split_words(line.substr(at, bar - at));
            if (w.empty() || w[0] == "watch" || w[0] == "stop") continue;
            bool known = false;
            for (const std::string &form : sc::board_command_forms()) known = known || sc::split_words(form)[0] == w[0];
            EXPECT_TRUE(known) << "the board's command \"" << w[0] << "\" is missing from the scenario table";
        }
    }
    vboard_stop(&b);
}

}  // namespace
