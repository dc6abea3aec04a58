// Test fixture: a virtual board running the daemon, driven through the
// board's control socket from the test process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

struct VboardOptions {
    std::string daemon;                  // empty: the build tree's daemon
    std::vector<std::string> setup;      // board commands applied before the daemon starts
    bool start_daemon = true;
    bool raw_as = false;                 // the `as` stand-in that speaks the record itself
};

struct Vboard {
    int pid = -1;
    std::string sock;
    std::string error;                   // why the last call failed
};

struct VboardLed {
    int on = 0;
    int blinking = 0;
    int pattern = 0;
    int level = 0;                       // bar only
};

struct VboardLog {
    int64_t t_ns;
    int priority;                        // syslog priority; -1 a line of the daemon's stderr
    std::string text;
};

// The board's `as` service: how it answers and what it was asked.
struct VboardAs {
    std::string mode;                    // "answer", "silent", "error" or "off"
    int byte = 0;                        // data[0] of an answer
    int listening = 0;
    uint64_t requests = 0;
    uint64_t queries = 0;                // association queries read
    uint64_t unanswered = 0;             // read while silent
};

// One SMBus transfer on the board's bus 0, as the chips saw it.
struct VboardI2c {
    int64_t t_ns;
    int addr;
    int read;                            // 1 read, 0 write
    int size;                            // I2C_SMBUS_BYTE_DATA, ..._WORD_DATA, ...
    int command;
    int data;
    int error;                           // 0 or the errno value answered
};

bool vboard_start(Vboard *b, const VboardOptions &o = {});
void vboard_stop(Vboard *b);
// Runs one board command ("usb plug 1", "temp 90.5", ...); `out` gets its text.
bool vboard_cmd(Vboard *b, const std::string &cmd, std::string *out = nullptr);
bool vboard_led(Vboard *b, int led, VboardLed *state);
// The LEDs described by the text of a `state` command, all from one moment;
// returns a bit per LED found.
unsigned vboard_parse_leds(const std::string &state_text, VboardLed leds[5]);
// Waits until `led` shows the value `on` (steady or at this moment), a
// blink pattern, or the bar a level; false when the deadline passes.
bool vboard_wait_on(Vboard *b, int led, int on, int timeout_ms);
bool vboard_wait_pattern(Vboard *b, int led, int pattern, int timeout_ms);
bool vboard_wait_bar(Vboard *b, int level, int timeout_ms);
std::vector<vb::LedEvent> vboard_timeline(Vboard *b);
// The writes recorded from index `*from` on; advances `*from` past them, so
// a caller polling for new writes reads each one once.
std::vector<vb::LedEvent> vboard_timeline_since(Vboard *b, size_t *from);
std::vector<VboardLog> vboard_log(Vboard *b);
bool vboard_wait_log(Vboard *b, const std::string &needle, int timeout_ms);
bool vboard_as(Vboard *b, VboardAs *as);
// Transfers from the `from`-th on (0: all since the board started).
std::vector<VboardI2c> vboard_i2c_log(Vboard *b, size_t from = 0);
// Waits for the daemon to end; `status` gets its wait status.
bool vboard_wait_exit(Vboard *b, int timeout_ms, int *status);
// Runs a command inside the board; returns its exit code (-1 when it could
// not be run) and its standard output and error in `output`.
int vboard_exec(Vboard *b, const std::vector<std::string> &argv, std::string *output = nullptr);
