// Small text helpers shared by the driver's messages and files.
#pragma once

#include <string>

namespace simulate {

// printf into a string of whatever length the result needs.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The shortest decimal that reads back as exactly `x` ("10", "0.72", "1e+308").
std::string decimal(double x);

// "1 time unit", "2 time units", "0.5 time units": `count` and `unit`,
// plural unless count is exactly 1.
std::string quantity(double count, const std::string& unit);
std::string quantity(long long count, const std::string& unit);

}  // namespace simulate
