// The summary of a run: summary.json in its directory, and the text on
// standard output.
#pragma once

#include <nlohmann/json.hpp>

#include "options.h"
#include "run_state.h"
#include "run_statistics.h"

namespace simulate {

// Wall time of this process and its steps per second of it: the only part
// of a summary that differs between a resumed and an uninterrupted run.
struct WallTime {
  double seconds = 0.0;
  double steps_per_second = 0.0;
};

// A number of a JSON output (summary.json, clv.json): null when not finite.
nlohmann::ordered_json json_number(double x);

// An estimate as {"mean", "error", "tau_int", "count", "reliable"}, its
// numbers by json_number.
nlohmann::ordered_json estimate_json(const ns48::Estimate& e);

// summary.json (format "ns48-summary", version 1): the reproducibility scope,
// the parameters, the run's progress, every average with its error and
// tau_int in time units, each spectrum the run computes and the energy
// spectrum. A number that is not finite (no estimate) is null. `complete`: the run has
// done all its steps.
nlohmann::ordered_json summary_json(const Options& o, const RunState& s, const RunEstimates& e, WallTime wall,
                            bool complete);
// The same of a run of any truncation after `steps_done` steps, with the
// reproducibility scope its path records.
nlohmann::ordered_json summary_json(const Options& o, long long steps_done,
                                    const nlohmann::ordered_json& reproducibility, const RunEstimates& e,
                                    WallTime wall, bool complete);

// Writes summary.json into o.out_dir atomically. Throws WriteError.
void write_summary(const Options& o, const nlohmann::ordered_json& summary);

// The summary on standard output: each average as mean +- error with tau_int,
// or why there is no trusted error; for each spectrum, under a label that
// names it, the largest exponent, the positive count, the sum, -<sigma> and
// the sum + <sigma>.
void print_summary(const Options& o, const RunEstimates& e, long long counted_steps, WallTime wall);

}  // namespace simulate
