// The Wi-Fi side of the device: what the status tool prints (a shell script
// in the board that prints a file kept here) and the WPS marker files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "board.h"

namespace vb {
namespace {

bool write_atomic(const std::string &path, const std::string &text) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

std::string field(const char *name, const std::string &value) {
    char line[128];
    snprintf(line, sizeof line, "%-23s%s\n", name, value.c_str());
    return line;
}

}  // namespace

void wifi_refresh() {
    Inputs in = inputs_get();
    std::string text;
    if (!in.tool_silent) {
        text += field("Interface:", "wlan0");
        text += field("SSID:", "vboard");
        text += field("WPS Mode:", in.wps == 1 ? "Yes" : "No");
        text += field("Topology:", in.topology);
        text += field("Channel:", std::to_string(in.channel));
        text += field("RSSI:", std::to_string(in.rssi) + " dBm");
    }
    write_atomic(g_run_dir + "/wpa_stat", text);
    if (in.wps == 2) write_atomic("/tmp/wps.success", "");
    else unlink("/tmp/wps.success");
    if (in.wps == 3) write_atomic("/tmp/wps.failed", std::to_string(in.wps_code) + "\n");
    else unlink("/tmp/wps.failed");
}

bool wifi_setup(std::string *err) {
    wifi_refresh();
    if (access((g_run_dir + "/wpa_stat").c_str(), R_OK) != 0) {
        *err = "cannot write the status tool's output";
        return false;
    }
    return true;
}

}  // namespace vb
