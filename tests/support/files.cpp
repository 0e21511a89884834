/*
 * Moves whole files between disk and strings in binary mode, so bytes pass unchanged. The table
 * reader is built on the file reader and the line splitter, so an unreadable file gives no rows.
 */
#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ns48::testing {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::vector<double>> read_table(const fs::path& path) {
  std::vector<std::vector<double>> rows;
  for (const std::string& line : split_lines(read_file(path))) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    // strtod also takes hex floats, so "0x1p-1" gives 0.5, which stream extraction into a double
    // may not.
    for (std::string f; fields >> f;) row.push_back(std::strtod(f.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace ns48::testing
