#pragma once
// A run's request holds every option of its mode, each in one field.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runs/option_binding.h"

namespace corvane::testing {

template <class Request>
void expect_every_option_bound_once() {
    std::vector<std::string> bound, options;
    for (const auto& row : Request::bindings().rows()) bound.emplace_back(row.option->name);
    for (const RunOption* option : run_options(Request::mode)) options.emplace_back(option->name);
    std::sort(bound.begin(), bound.end());
    std::sort(options.begin(), options.end());
    EXPECT_EQ(bound, options) << Request::mode.name;
}

}  // namespace corvane::testing
