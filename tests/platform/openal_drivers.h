// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Each sound test chooses OpenAL's backends before its first ALC call, through the
// driver list in ALSOFT_DRIVERS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

class OpenAlDrivers : public testing::Environment {
public:
    explicit OpenAlDrivers(std::string drivers) : drivers_(std::move(drivers)) {}
    void SetUp() override { setenv("ALSOFT_DRIVERS", drivers_.c_str(), 1); }

private:
    std::string drivers_;
};
