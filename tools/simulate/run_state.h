// Everything a run carries from one step to the next, the initial state, and
// the checkpoint that lets a run continue bit for bit where it stopped.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "observables.h"
#include "options.h"
#include "run_directory.h"
#include "run_statistics.h"
#include "scope.h"
#include "solver/interface.h"

namespace simulate {

// Byte lengths of the appended outputs at the moment of a checkpoint.
struct OutputLengths {
  long long series = 0;
  long long observables = 0;
  long long shells = 0;
  std::array<long long, kSpectrumKinds> convergence{};  // by SpectrumKind
};

struct RunState {
  // The forcing of `o`, a zero state, the starting Lyapunov vectors drawn
  // from o.seed (when the run has that spectrum), no statistics yet, and
  // the scope of this process.
  explicit RunState(const Options& o);

  ns48::Field u;
  ns48::Field F;
  std::vector<double> w = std::vector<double>(kDim * kDim);  // the local spectrum's vectors (ogs)
  std::vector<double> lyapunov = std::vector<double>(kDim * kDim);  // the Lyapunov vectors, rows (rk_tangent)
  long long step = 0;         // steps done, transient included
  long long block_steps = 0;  // counted steps in the open series block
  double block_sigma = 0.0;   // the sum of their sigma, in step order
  // The steps since the last QR of the Lyapunov vectors: the sum of their
  // sigma, in step order; and whether the QR of this step is still due (a
  // run stopped by a degenerate set of vectors).
  double interval_sigma = 0.0;
  bool qr_due = false;
  // With --clv: the product of the QR factors since the last point of the pass.
  ns48::FactorProduct clv_product;
  OutputLengths lengths;
  RunStatistics stats;
  RunScope scope;
};

// The steps after the transient, which the averages count.
long long counted_steps(long long step, const Options& o);
long long counted_steps(const RunState& s, const Options& o);

// The QR intervals of the Lyapunov vectors that the statistics hold: those
// of the global steps 8m - 7 ... 8m (QR_INTERVAL = 8) inside the counted
// time whose QR is done.
long long counted_intervals(long long step, bool qr_due, const Options& o);
long long counted_intervals(const RunState& s, const Options& o);

// The first step of the QR interval that ends at `step` belongs to the counted time.
bool interval_counted(long long step, const Options& o);

// The initial state of a run: the built-in attractor state, a random state
// from o.seed, or o.state_file (read by ns48::read_state_file); rescaled onto
// o.enstrophy_target in mode 1 and onto o.energy_target in mode 3 (a random
// state is scaled onto EN in modes 0 and 2 as well). Throws UsageError
// naming the file and the problem.
void initial_state(ns48::Field& u, const Options& o);

// The text of a checkpoint: the run's recipe_lines(), its reproducibility
// scope, the state, the output lengths, the open series block, every
// estimator of the statistics and the vectors of each spectrum the run
// computes, with the open QR interval of the Lyapunov vectors and, with
// --clv, the open product of the factors of the pass; every double
// as a hex float. Throws NonFiniteError when the state or a vector is not
// finite.
std::string checkpoint_text(const RunState& s, const Options& o);

// What a checkpoint holds, wherever a run keeps it (the 48-mode run in its
// RunState, a truncated run in its own members): the state as its "u"
// records, the vectors of each spectrum the run computes as rows of
// `columns` numbers (the local spectrum's and the pass's kDim of them; no
// pass's product: a run whose pass does not resume), the rest as in RunState.
struct CheckpointContent {
  long long step;
  const OutputLengths& lengths;
  long long block_steps;
  double block_sigma;
  double interval_sigma;
  bool qr_due;
  const RunStatistics& stats;
  const RunScope& scope;
  std::string state;
  const std::vector<double>* local;
  const std::vector<double>* lyapunov;
  int lyapunov_rows;
  int columns;
  const std::vector<double>* clv_product;
};
std::string checkpoint_text(const CheckpointContent& c, const Options& o);

// A "u k1 k2 re im" record of a checkpoint. Throws NonFiniteError when re
// or im is not finite.
std::string state_record(int k1, int k2, double re, double im);

// Where a checkpoint's records go as they are read: the parts of
// CheckpointContent, and the state's records, each mode of the window
// |k1|, |k2| <= window handed to set_mode (false: not a mode the run's
// checkpoint holds); `modes` of them make the state.
struct CheckpointTarget {
  long long& step;
  OutputLengths& lengths;
  long long& block_steps;
  double& block_sigma;
  double& interval_sigma;
  bool& qr_due;
  RunStatistics& stats;
  RunScope& scope;
  int window;
  size_t modes;
  std::function<bool(int k1, int k2, double re, double im)> set_mode;
  int columns;
  std::vector<double>* local;
  std::vector<double>* lyapunov;
  int lyapunov_rows;
  ns48::FactorProduct* clv_product;
};

// Reads the checkpoint `text` of file `path` into `t`, with the checks of
// read_checkpoint below but the library's of the state.
void read_checkpoint(const std::string& path, const std::string& text, const CheckpointTarget& t, const Options& o);

// The first word of a checkpoint, and the format version checkpoint_text writes.
const char* checkpoint_magic();
int checkpoint_format_version();

// Restores a run state from a checkpoint of the run that `o` describes.
// Throws UsageError when the file is missing or malformed, of an earlier
// format (whose spectra and sigma this simulate does not continue), when it
// does not fit `o` (the open series block, the sample count of an
// estimator, a QR due at a step that has none), and when the options it
// recorded differ from recipe_lines(o). The scope read is the run's; the
// caller compares it with this process's.
void read_checkpoint(const std::string& path, RunState& s, const Options& o);

}  // namespace simulate
