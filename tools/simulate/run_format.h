// The description of a run directory for its readers: every file's name,
// format, columns and format version, and the constants its readers need
// (steps per time unit, the mode window, the shells, the friction modes and
// their equations, the names pairing and histogram give their outputs),
// gathered from where each is defined once (run_layout.h, the writers'
// column lists, the library's tables). The readers (the Python package, the
// workflow, the tests) take it instead of copies: `simulate --run-format`
// prints it, and every run directory holds it as run-format.json. It sits
// above the writers it describes; none of them includes it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "observables.h"


namespace simulate {

// `g`: the shells and exponents whose columns the tables name (the
// 48-mode run's by default).
nlohmann::ordered_json run_format_json(const Geometry& g = {});

// Writes run-format.json into `dir`. Throws WriteError.
void write_run_format(const std::string& dir);

}  // namespace simulate
