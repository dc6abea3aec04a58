// The Wi-Fi side of the device: what the status tool prints (a shell script
// in the board that prints a file kept here) and the WPS marker files.
// A hung tool is a FIFO in place of that file: the script's `cat` blocks in
// its open until the board lets it go.
#include <fcntl.h>
#include <sys/stat.h>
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

// Lets every tool run that waits on the FIFO go with no output: a writer
// opens (their opens return), the regular file takes the FIFO's place, and
// the writer closes (their reads see the end). Runs after the rename open
// the file instead.

void hang_tool(const std::string &path) {
    std::string tmp = path + ".fifo";
    unlink(tmp.c_str());
    if (mkfifo(tmp.c_str(), 0644) == 0) rename(tmp.c_str(), path.c_str());
}

}  // namespace

void wifi_refresh() {
    Inputs in = inputs_get();
    const std::string path = g_run_dir + "/wpa_stat";
    struct stat st;
    bool hung_now = lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    int release_fd = -1;
    if (in.tool_silent == kToolHung) {
        if (!hung_now) hang_tool(path);
    } else if (hung_now) {
        release_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    std::string text;
    if (in.tool_silent == kToolHung) {
        // the status file stays a FIFO
    } else if (!in.tool_silent) {
        text += field("Interface:", "wlan0");
        text += field("SSID:", "vboard");
        text += field("WPS Mode:", in.wps == 1 ? "Yes" : "No");
        text += field("Topology:", in.topology);
        text += field("Channel:", std::to_string(in.channel));
        text += field("RSSI:", std::to_string(in.rssi) + " dBm");
    }
    if (in.tool_silent != kToolHung) write_atomic(path, text);
    if (release_fd >= 0) {
        close(release_fd);
        release_fd = -1;
    }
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
