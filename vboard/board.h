// The board model shared by the simulator's modules. Everything the daemon
// can sense lives here behind one small mutex; the FUSE server, the control
// socket and the panel all go through these calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

namespace vb {

// ---- GPIO lines (sysfs model) -------------------------------------------
constexpr int kGpioCount = 160;                       // five banks of 32 lines
constexpr int kLedLines[kLedCount] = {144, 147, 148, 74, -1};
constexpr int kLedActiveLow[kLedCount] = {0, 1, 1, 0, 0};
constexpr int kBarLine = 152;
constexpr int kPowerBarrelLine = 65;
constexpr int kPowerTerminalLine = 66;

// 0 or an errno value, as the kernel's sysfs attribute would answer.
int gpio_export(int line);
int gpio_unexport(int line);
bool gpio_exported(int line);
std::vector<int> gpio_exported_lines();
int gpio_set_direction(int line, const std::string &dir);
std::string gpio_direction(int line);
int gpio_set_edge(int line, const std::string &edge);
std::string gpio_edge(int line);
int gpio_write_value(int line, int value);
int gpio_read_value(int line);                        // 0/1, -errno
// Board side: an input line's level, or a line the board does not have.
void gpio_set_input(int line, int level);
void gpio_set_missing(int line, bool missing);
// Every change of an input line's level as the board set it; level -1 while
// the line is missing.
struct InputRecord {
    int64_t t_ns;
    int line;
    int level;
};
std::vector<InputRecord> input_log_copy();

// ---- LED timeline ---------------------------------------------------------
void timeline_add(int led, int on, int raw);
std::vector<LedEvent> timeline_copy(size_t from = 0);
// What reading the LEDs now needs: the changes since `since_ns` and, before
// them, the last change of every LED that made none since.
std::vector<LedEvent> timeline_recent(int64_t since_ns);
size_t timeline_size();

// ---- I2C ------------------------------------------------------------------
struct I2cRecord {
    int64_t t_ns;
    int addr;
    int read;       // 1 read, 0 write
    int size;       // I2C_SMBUS_QUICK/BYTE/BYTE_DATA/WORD_DATA
    int command;
    int data;       // byte or word as carried by i2c_smbus_data
    int error;      // 0 or errno answered
};
// One SMBus transaction on bus 0; `data` is the i2c_smbus_data byte/word.
int i2c_transfer(int addr, int read, int command, int size, uint16_t *data);
unsigned long i2c_functionality();
void i2c_set_fault(int addr, int err);
std::vector<I2cRecord> i2c_log_copy(size_t from = 0);
void i2c_set_temperature_mdeg(int mdeg);
int i2c_temperature_mdeg();
int i2c_port(int addr);

// ---- Log sink and daemon output --------------------------------------------
struct LogRecord {
    int64_t t_ns;
    int priority;   // syslog priority, -1 for a line of the daemon's stderr/stdout
    std::string text;
};
void log_add(int priority, const std::string &text);
std::vector<LogRecord> log_copy(size_t from = 0);
std::vector<LogRecord> log_tail(size_t count);
bool syslog_start(const char *path);
// Replaces the logger's socket with a new one after `down_ms`; 0 or errno.
int syslog_restart(int down_ms);

// ---- Change notification ---------------------------------------------------
// Bumped on every visible change; waiters sleep until it moves.
uint64_t change_counter();
void change_notify();
uint64_t change_wait(uint64_t seen, int timeout_ms);

// ---- Inputs shown on the panel ---------------------------------------------
struct Inputs {
    int eth_cable = 1;
    int eth_speed = 100;
    int eth_full = 1;
    int wlan_up = 1;
    int wlan_addr = 1;
    int usb[2] = {0, 0};
    int temp_mdeg = 40000;
    int power_terminal = 1;
    int power_barrel = 1;
    int wps = 0;            // 0 idle, 1 running, 2 success, 3 failed
    int wps_code = 0;
    int rssi = -55;
    int channel = 6;
    std::string topology = "Infrastructure";
    int tool_silent = 0;    // 1 prints nothing, kToolHung never ends
};
constexpr int kToolHung = 2;
Inputs inputs_get();
void inputs_update(void (*fn)(Inputs &, void *), void *ctx);
// An input kept elsewhere (the `as` service's mode) changed.
void inputs_touched();
// When an input last changed (mono_ns), 0 before any change.
int64_t inputs_changed_ns();

// ---- Daemon ------------------------------------------------------------------
enum class DaemonState { Held, Running, Exited };
struct DaemonInfo {
    DaemonState state = DaemonState::Held;
    int status = 0;     // wait status once exited
    int pid = 0;
};
DaemonInfo daemon_info();
void daemon_set(const DaemonInfo &d);

// ---- Modules -------------------------------------------------------------------
// sandbox.cpp
struct SandboxPaths {
    std::string run;        // private state directory inside the board
};
bool sandbox_enter(std::string *err);
bool sandbox_setup_fs(std::string *err);       // tmpfs, /dev, sysfs, overlays
bool sandbox_bind(const std::string &src, const std::string &dst, std::string *err);
int sandbox_start_init();                      // pid 1 of the board's pid namespace
// Forks a process inside the board (pid and mount namespace of init).
int sandbox_spawn(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd,
                  int status_pipe);

// fuse_fs.cpp
bool fuse_start(const std::string &mountpoint, std::string *err);
void fuse_stop();

// net.cpp
bool net_setup(std::string *err);
int net_cable(int plugged);
int net_speed(int speed, int full);
int net_wlan(int up);
int net_wlan_addr(int add);
int run_tool(const std::vector<std::string> &argv, std::string *out);

// usb.cpp
bool usb_setup(std::string *err);
int usb_plug(int port, int plug);
int usb_event(int port, int add);
int usb_burst(int count);

// wifi.cpp
bool wifi_setup(std::string *err);
void wifi_refresh();          // rewrite the status tool's output and WPS markers

// as_service.cpp: the `as` service on "/tmp/ipc/as.ipc".
enum class AsMode { Answer, Silent, Error, Off };
struct AsInfo {
    AsMode mode = AsMode::Off;
    int byte = 0;               // data[0] of an answer
    bool listening = false;     // the socket file is there and served
    uint64_t requests = 0;      // requests read, of any type
    uint64_t queries = 0;       // of them, association queries
    uint64_t unanswered = 0;    // read while silent
};
bool as_start(std::string *err);
int as_set(AsMode mode, int byte);    // 0 once in force, or an errno value
AsInfo as_info();
const char *as_mode_name(AsMode m);
// as_raw.cpp: the same service speaking the record itself (VBOARD_AS=raw).
bool as_raw_start(std::string *err);
int as_raw_set(AsMode mode, int byte);
AsInfo as_raw_info();

// control.cpp
int control_listen(const std::string &path, std::string *err);
void control_serve(int listen_fd);
extern bool g_stop_requested;
// runs one command line of the board; returns "" on success or an error
std::string board_command(const std::vector<std::string> &args, std::string *out);
// Told of every command the control socket ran without error, with the time
// it arrived (`vboard run --record`); null when nothing listens.
using CommandHook = void (*)(const std::vector<std::string> &args, int64_t arrived_ns);
extern std::atomic<CommandHook> g_command_hook;
int daemon_start();

// panel.cpp
void panel_run(bool lines, bool quiet);

extern std::string g_daemon_path;
extern std::string g_run_dir;

}  // namespace vb
