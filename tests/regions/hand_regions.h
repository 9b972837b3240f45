#pragma once
// A region classifier that answers with regions built by hand, so export and run tests need no
// audio analysis.

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "regions/segmenter.h"

namespace corvane::testing {

// The region made of `windows` analysis windows from window `first`, bounds and duration as the
// passes form them.
inline RegionRecord region(const std::string& type, long long first, long long windows,
                           double arousal = 0.25, double valence = -0.5) {
    RegionRecord r;
    r.type = type;
    r.start = window_time(first);
    r.end = window_time(first + windows);
    r.duration = r.end - r.start;
    r.arousal = arousal;
    r.valence = valence;
    return r;
}

class HandRegions : public RegionAnalyser {
public:
    HandRegions() = default;
    explicit HandRegions(std::map<std::string, std::vector<RegionRecord>> by_path)
        : by_path_(std::move(by_path)) {}

    void set(const std::string& path, std::vector<RegionRecord> regions) {
        by_path_[path] = std::move(regions);
    }
    // Paths asked for, in order.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    using RegionAnalyser::segment;
    RegionSegments segment(const std::string& afile, analysis::FileWindows) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(afile);
        }
        auto found = by_path_.find(afile);
        if (found == by_path_.end())
            throw std::runtime_error("no analysis window in " + afile + ": the file holds no audio");
        return {afile, found->second};
    }

private:
    std::map<std::string, std::vector<RegionRecord>> by_path_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

}  // namespace corvane::testing
