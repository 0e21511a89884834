// A run at a truncation N other than 3, on the truncated path
// (solver/truncated/truncated.h), from a random state or, with --state, the
// state file of a run of the same N. Its run directory is a 48-mode run's,
// written by the same writers sized by the run's Geometry: options, README,
// run-format.json (the constants of N: window, dimension, stored modes,
// shells), summary.json, observables, shells, series, the Lyapunov
// spectrum's two files, snapshots/ with --snapshot-every (state files of
// N), with --clv the covariant vectors' files (truncated_clv.h), and the
// checkpoint state (the 48-mode records, the state as its upper half
// plane, so that it serves as --state), rewritten every --checkpoint-every
// steps and at the end, from which --resume continues to the same bits (a
// run without --clv). No parameter sheet (it is the 16-point grid's), no
// local spectrum: the options that ask for it are refused before the run
// starts.
#pragma once

#include <csignal>

#include <nlohmann/json.hpp>
#include "observables.h"
#include "options.h"

namespace simulate {

// The truncation, dimension, shells and exponents of a run of options o
// (the 48-mode run's at N = 3).
Geometry geometry(const Options& o);

// --spectra both (the default) at N other than 3 is the Lyapunov spectrum
// alone, which a truncated run computes: said so in its options and summary.
void settle_truncated_spectra(Options& o);

// Throws UsageError for what a truncated run cannot do with options o.
void check_truncated_options(const Options& o);

// The description of the run directory of a truncated run of options o.
nlohmann::ordered_json truncated_run_format_json(const Options& o);

// Runs o (o.truncation != 3) until complete or `stop` becomes non-zero;
// returns the exit status (kDone, or 128 + the signal when stopped, the
// files then written for the steps done). Throws as the 48-mode run does.
int run_truncated(const Options& o, const volatile std::sig_atomic_t& stop);

// Continues the run in o.resume_dir, one of truncation N other than 3 (its
// options file says so), as run_truncated would have: the same status.
int resume_truncated(const Options& o, const volatile std::sig_atomic_t& stop);

}  // namespace simulate
