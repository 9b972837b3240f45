#pragma once
// Files the tests read whole or write as fixtures.

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace corvane::fixture {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A training table of random rows: 607 feature columns (the window vector's length) and the
// target last: labels 1 to 3, or small regression targets.
inline void write_random_table(const std::string& path, unsigned seed, bool labels) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> value(0.0, 1.0);
    std::ofstream f(path, std::ios::binary);
    for (int c = 0; c < 607; ++c) f << "f" << c << ",";
    f << "target\n";
    char buf[32];
    for (int r = 0; r < 30; ++r) {
        for (int c = 0; c < 607; ++c) {
            std::snprintf(buf, sizeof buf, "%.6f,", value(rng));
            f << buf;
        }
        if (labels)
            f << 1 + r % 3 << "\n";
        else
            f << value(rng) * 0.3 << "\n";
    }
}

}  // namespace corvane::fixture
