// Test-only helpers: a private mount namespace in which a test process can
// lay a fake /sys/class/gpio or its own /dev/log without touching the host.
#pragma once

#include <string>
#include <vector>

// Moves the calling process into its own mount namespace (and a user
// namespace with root mapped when not already root). Call before any thread
// starts, for instance from a static initialiser. Returns false when the
// kernel refuses; the caller should then GTEST_SKIP.
bool sandbox_enter();

// Mounts an empty tmpfs on `dir` (created if missing) inside the sandbox.
bool sandbox_tmpfs(const std::string &dir);

// A tmpfs /sys/class/gpio holding export, unexport and, for each line,
// gpioN/{direction,value,edge} as regular files (value "0\n").
bool sandbox_fake_gpio(const std::vector<int> &lines);

// Replaces /dev by a tmpfs that keeps null, zero, random, urandom and shm,
// so that a test can bind its own socket at /dev/log.
bool sandbox_private_dev();

// Contents of a file, or "" when unreadable.
std::string read_text(const std::string &path);
bool write_text(const std::string &path, const std::string &text);
