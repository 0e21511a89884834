// Whole-file reading and writing for the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ns48::testing {

namespace fs = std::filesystem;

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const fs::path& path);

// Replaces the content of `path` by `content`.
void write_file(const fs::path& path, const std::string& content);

// The lines of `text`, without their line ends; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);

// The rows of numbers of a white-space separated table in `path`, '#' lines
// and empty lines left out.
std::vector<std::vector<double>> read_table(const fs::path& path);

}  // namespace ns48::testing
