// The board's kernel-side files, served by one FUSE file system: the sysfs
// GPIO tree (bound over /sys/class/gpio) and the i2c-dev node (bound over
// /dev/i2c-0). Caching is off everywhere so every access reaches the model.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "board.h"

namespace vb {
namespace {

// Answers FUSE requests from the board's GPIO and I2C models. Files have computed inode numbers,
// so the handlers decode the inode instead of keeping a node table, and a line's directory exists
// only while the model reports that line as exported. Reads and writes on line files become gpio_
// calls; an SMBus ioctl on the i2c node becomes one i2c_transfer, with its buffers copied from and
// to the calling process. fuse_start mounts the session and leaves a detached thread running the
// loop, which fuse_stop asks to exit.
enum : fuse_ino_t {
    kRoot = 1,
    kGpioDir = 2,
    kExport = 3,
    kUnexport = 4,
    kI2c = 5,
    kLineBase = 100,   // + line * 4: directory, then direction, value, edge
};
enum { kLineDir = 0, kDirection = 1, kValue = 2, kEdge = 3 };

fuse_session *session = nullptr;
std::thread loop_thread;

bool line_ino(fuse_ino_t ino, int *line, int *kind) {
    if (ino < kLineBase) return false;
    *line = int((ino - kLineBase) / 4);
    *kind = int((ino - kLineBase) % 4);
    return *line < kGpioCount && gpio_exported(*line);
}

bool fill_attr(fuse_ino_t ino, struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_nlink = 1;
    int line, kind;
    switch (ino) {
    case kRoot:
    case kGpioDir: st->st_mode = S_IFDIR | 0755; st->st_nlink = 2; return true;
    case kExport:
    case kUnexport: st->st_mode = S_IFREG | 0200; st->st_size = 4096; return true;
    // A regular file, because opening a character device node would go to the kernel's driver for
    // that device number and bypass op_open.
    case kI2c: st->st_mode = S_IFREG | 0600; return true;
    default:
        if (!line_ino(ino, &line, &kind)) return false;
        if (kind == kLineDir) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
        } else {
            st->st_mode = S_IFREG | 0644;
            st->st_size = 4096;
        }
        return true;
    }
}

// Returns 0 when the parent has no such child; op_lookup turns that into ENOENT.
fuse_ino_t child_ino(fuse_ino_t parent, const char *name) {
    if (parent == kRoot) {
        if (!strcmp(name, "gpio")) return kGpioDir;
        if (!strcmp(name, "i2c-0")) return kI2c;
        return 0;
    }
    if (parent == kGpioDir) {
        if (!strcmp(name, "export")) return kExport;
        if (!strcmp(name, "unexport")) return kUnexport;
        int line;
        char tail;
        // A result of 1 means %c found nothing after the number, which rejects "gpio5x". Comparing
        // with the number printed back rejects spellings %d accepts, such as "gpio05" and
        // "gpio+5".
        if (sscanf(name, "gpio%d%c", &line, &tail) == 1 && line >= 0 && line < kGpioCount &&
            gpio_exported(line) && std::to_string(line) == name + 4)
            return kLineBase + fuse_ino_t(line) * 4;
        return 0;
    }
    int line, kind;
    if (line_ino(parent, &line, &kind) && kind == kLineDir) {
        fuse_ino_t base = kLineBase + fuse_ino_t(line) * 4;
        if (!strcmp(name, "direction")) return base + kDirection;
        if (!strcmp(name, "value")) return base + kValue;
        if (!strcmp(name, "edge")) return base + kEdge;
    }
    return 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    // The zeroed entry leaves both cache timeouts at 0, so the kernel looks the name up again next
    // time and sees exports and unexports at once.
    fuse_entry_param e{};
    e.ino = child_ino(parent, name);
    if (!e.ino || !fill_attr(e.ino, &e.attr)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    if (!fill_attr(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, 0);
}

// Truncation is what O_TRUNC and shell redirections ask for; sysfs files
// ignore it.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) {
    op_getattr(req, ino, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", ino}, {"..", kRoot}};
    int line, kind;
    if (ino == kRoot) {
        names.push_back({"gpio", kGpioDir});
        names.push_back({"i2c-0", kI2c});
    } else if (ino == kGpioDir) {
        names.push_back({"export", kExport});
        names.push_back({"unexport", kUnexport});
        for (int l : gpio_exported_lines())
            names.push_back({"gpio" + std::to_string(l), kLineBase + fuse_ino_t(l) * 4});
    } else if (line_ino(ino, &line, &kind) && kind == kLineDir) {
        fuse_ino_t base = ino;
        names.push_back({"direction", base + kDirection});
        names.push_back({"value", base + kValue});
        names.push_back({"edge", base + kEdge});
    } else {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::string buf(size, '\0');
    size_t used = 0;
    // The offset is an index into names. Each entry carries i + 1 as the place to resume, and a
    // call starting past the last entry replies with an empty buffer, which ends the listing.
    for (size_t i = size_t(off); i < names.size(); ++i) {
        struct stat st{};
        st.st_ino = names[i].second;
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(), &st,
                                     off_t(i + 1));
        // fuse_add_direntry returns the space an entry needs even when it does not fit, so a
        // larger n means it was not stored and must wait for the next call.
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    struct stat st;
    if (!fill_attr(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // With direct I/O the reported size does not limit reads: a value file claims 4096 bytes but
    // yields two, and the read ends there.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    // i2c-dev keeps the selected address per open file, as the kernel does;
    // the kernel's default is address 0.
    fi->fh = ino == kI2c ? reinterpret_cast<uint64_t>(new std::atomic<int>(0)) : 0;
    fuse_reply_open(req, fi);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    // Frees what op_open allocated; release comes once per open file, after its last descriptor is
    // closed.
    if (ino == kI2c) delete reinterpret_cast<std::atomic<int> *>(fi->fh);
    fuse_reply_err(req, 0);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    int line, kind;
    std::string text;
    if (ino == kExport || ino == kUnexport) {
        fuse_reply_err(req, EACCES);
        return;
    }
    if (ino == kI2c) {
        fuse_reply_err(req, ENXIO);   // a plain read is a receive from address 0
        return;
    }
    if (!line_ino(ino, &line, &kind)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (kind == kValue) {
        // A negative result is a negated errno value, while fuse_reply_err wants it positive.
        int v = gpio_read_value(line);
        if (v < 0) {
            fuse_reply_err(req, -v);
            return;
        }
        text = v ? "1\n" : "0\n";
    } else if (kind == kDirection) {
        text = gpio_direction(line) + "\n";
    } else if (kind == kEdge) {
        text = gpio_edge(line) + "\n";
    }
    // Must precede the subtraction below, which would wrap around for an offset past the end. For
    // "1\n", offset 2 gets the empty reply that means end of file.
    if (off >= off_t(text.size())) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size_t n = std::min(size, text.size() - size_t(off));
    fuse_reply_buf(req, text.data() + off, n);
}

// Sysfs hands the store a NUL-terminated copy of the written bytes, so a
// writer's own trailing NUL ends the text just as a newline does.
std::string sysfs_text(const char *buf, size_t size) {
    std::string s(buf, strnlen(buf, size));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Base 0 accepts "0x10" as 16 and "010" as 8. Empty text, trailing characters and overflow return
// false; errno is cleared first because strtol does not reset it on success.
bool parse_number(const std::string &s, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Each write is one complete store, whatever its offset. The model's calls return 0 or an errno
// value, and success acknowledges the full size, including a stripped newline, so the writer does
// not send the rest again.
void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t, fuse_file_info *) {
    std::string text = sysfs_text(buf, size);
    int err = 0;
    long number = 0;
    int line, kind;
    if (ino == kExport || ino == kUnexport) {
        if (!parse_number(text, &number) || number < 0 || number > 0x7fffffff)
            err = EINVAL;
        else
            err = ino == kExport ? gpio_export(int(number)) : gpio_unexport(int(number));
    } else if (ino == kI2c) {
        err = ENXIO;
    } else if (!line_ino(ino, &line, &kind)) {
        err = ENOENT;
    } else if (kind == kValue) {
        err = parse_number(text, &number) ? gpio_write_value(line, number != 0) : EINVAL;
    } else if (kind == kDirection) {
        err = gpio_set_direction(line, text);
    } else if (kind == kEdge) {
        err = gpio_set_edge(line, text);
    } else {
        err = EIO;
    }
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_write(req, size);
}

// The caller's memory, reached through its pid (the ioctl argument is the
// caller's raw pointer).
bool peer_read(pid_t pid, uint64_t addr, void *dst, size_t n) {
    iovec local{dst, n}, remote{reinterpret_cast<void *>(addr), n};
    // A partial copy counts as failure, which the callers report as EFAULT.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(n);
}

bool peer_write(pid_t pid, uint64_t addr, const void *src, size_t n) {
    iovec local{const_cast<void *>(src), n}, remote{reinterpret_cast<void *>(addr), n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(n);
}

// Returns 0 or an errno value. Write data is fetched before the transfer and read data is stored
// after it, so an EFAULT on the way back comes when the chip has already been accessed.
int smbus_ioctl(pid_t pid, uint64_t arg, bool compat, int addr) {
    uint8_t read_write, command;
    uint32_t size;
    uint64_t data_ptr;
    if (compat) {
        // The layout a 32-bit caller uses: 12 bytes with a 4-byte pointer, where the 64-bit
        // structure has 16 bytes and an 8-byte pointer.
        struct { uint8_t rw, cmd; uint8_t pad[2]; uint32_t size, data; } a32;
        if (!peer_read(pid, arg, &a32, sizeof a32)) return EFAULT;
        read_write = a32.rw, command = a32.cmd, size = a32.size, data_ptr = a32.data;
    } else {
        i2c_smbus_ioctl_data a;
        if (!peer_read(pid, arg, &a, sizeof a)) return EFAULT;
        read_write = a.read_write, command = a.command, size = a.size;
        data_ptr = reinterpret_cast<uint64_t>(a.data);
    }
    if (read_write != I2C_SMBUS_READ && read_write != I2C_SMBUS_WRITE) return EINVAL;
    size_t n = 0;
    switch (size) {
    case I2C_SMBUS_QUICK: break;
    // A byte write carries its byte in the command field, so there is no data to fetch.
    case I2C_SMBUS_BYTE: n = read_write == I2C_SMBUS_READ ? 1 : 0; break;
    case I2C_SMBUS_BYTE_DATA: n = 1; break;
    case I2C_SMBUS_WORD_DATA: n = 2; break;
    default: return EOPNOTSUPP;
    }
    if (n && !data_ptr) return EINVAL;
    // Starts at zero because a one-byte copy fills just one half; on a little-endian host 0x5a
    // arrives as 0x005a.
    uint16_t word = 0;
    if (n && read_write == I2C_SMBUS_WRITE && !peer_read(pid, data_ptr, &word, n)) return EFAULT;
    int err = i2c_transfer(addr, read_write == I2C_SMBUS_READ, command, int(size), &word);
    if (err) return err;
    if (n && read_write == I2C_SMBUS_READ && !peer_write(pid, data_ptr, &word, n)) return EFAULT;
    return 0;
}

// The i2c-dev command numbers encode no argument size, so FUSE passes no data along; arg is the
// caller's raw value, and any memory behind it is reached through the caller's pid.
void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *fi,
              unsigned flags, const void *, size_t, size_t) {
    if (ino != kI2c) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    // Valid only after the inode test above, as other files have 0 here. It is atomic because the
    // loop's threads may serve ioctls on one open file at the same time.
    auto *selected = reinterpret_cast<std::atomic<int> *>(fi->fh);
    bool compat = flags & FUSE_IOCTL_COMPAT;
    pid_t pid = fuse_req_ctx(req)->pid;
    uint64_t a = reinterpret_cast<uint64_t>(arg);
    int err = 0;
    switch (cmd) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (a > 0x7f) err = EINVAL;
        else selected->store(int(a));
        break;
    case I2C_FUNCS: {
        unsigned long funcs = i2c_functionality();
        // A 32-bit caller's unsigned long has 4 bytes; storing 8 would overwrite what lies next to
        // it.
        uint32_t f32 = uint32_t(funcs);
        bool ok = compat ? peer_write(pid, a, &f32, 4) : peer_write(pid, a, &funcs, sizeof funcs);
        if (!ok) err = EFAULT;
        break;
    }
    case I2C_SMBUS:
        err = smbus_ioctl(pid, a, compat, selected->load());
        break;
    case I2C_TENBIT:
        err = a ? EINVAL : 0;
        break;
    // Accepted without effect, so a caller that sets them can carry on.
    case I2C_PEC:
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        break;
    default:
        err = ENOTTY;
    }
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_ioctl(req, 0, nullptr, 0);
}

fuse_lowlevel_ops ops() {
    fuse_lowlevel_ops o{};
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.ioctl = op_ioctl;
    o.release = op_release;
    return o;
}

}  // namespace

bool fuse_start(const std::string &mountpoint, std::string *err) {
    const char *argv[] = {"vboard", "-o", "fsname=vboard,subtype=vboard"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    static fuse_lowlevel_ops o = ops();
    session = fuse_session_new(&args, &o, sizeof o, nullptr);
    if (!session) {
        *err = "fuse_session_new failed";
        return false;
    }
    if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
        *err = "cannot mount the board's FUSE file system on " + mountpoint;
        return false;
    }
    loop_thread = std::thread([] {
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        // Several workers let other requests proceed while one handler is blocked.
        fuse_loop_cfg_set_max_threads(cfg, 16);
        fuse_loop_cfg_set_idle_threads(cfg, 4);
        fuse_session_loop_mt(session, cfg);
        fuse_loop_cfg_destroy(cfg);
    });
    // Nothing joins this thread, and destroying a std::thread that is still joinable at exit would
    // terminate the process.
    loop_thread.detach();
    return true;
}

void fuse_stop() {
    // Marks the loop to end, but does not wait for it, unmount or free the session.
    if (session) fuse_session_exit(session);
}

}  // namespace vb
