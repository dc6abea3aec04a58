// Records of the log spy (tests only).
#pragma once

#include <string>
#include <vector>

struct SpyRecord {
    std::string file;
    int level;
    std::string message;
};

std::vector<SpyRecord> spy_logs();
void spy_clear();
