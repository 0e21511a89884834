// The description of a run directory: every file's name, format, columns and
// format version, and the constants its readers need (steps per time unit,
// the mode window, the shells, the friction modes and their equations, the
// names pairing and histogram give their outputs). It is the one definition
// the writers here use and the readers (the Python package, the workflow,
// the tests) take instead of copies: `simulate --run-format` prints it, and
// every run directory holds it as run-format.json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "options.h"
#include "run_layout.h"

namespace simulate {

// The version of the description itself: its keys and what they mean.
inline constexpr int kRunFormatVersion = 1;
// 1: options files without a version line; 2: a "# format_version 2" line.
inline constexpr int kOptionsFormatVersion = 2;
inline constexpr const char* kOptionsVersionComment = "# format_version ";
inline constexpr int kSummaryFormatVersion = 1;

// The column names of each table, in order; the first line of the table
// is "# " followed by them.
std::vector<std::string> observables_columns();
std::vector<std::string> shells_columns();
std::vector<std::string> convergence_columns();

nlohmann::ordered_json run_format_json();

// Writes run-format.json into `dir`. Throws WriteError.
void write_run_format(const std::string& dir);

}  // namespace simulate
