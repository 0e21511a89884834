// Everything a run carries from one step to the next, the initial state, and
// the checkpoint that lets a run continue bit for bit where it stopped.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "options.h"
#include "solver/solver.h"

namespace simulate {

inline constexpr int kDim = 48;  // real coordinates, tangent vectors, exponents

// A field from alloc_field(), released on destruction.
class Field {
 public:
  Field();
  ~Field();
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  ns48::complex** get() const { return rows_; }
  ns48::complex& at(int k1, int k2) const { return rows_[k1 + 8][k2 + 8]; }

 private:
  ns48::complex** rows_;
};

// Sums over the counted steps (after the transient) and the open block of
// the series. Every sum takes its terms in step order, so a resumed run adds
// exactly what an uninterrupted one adds.
struct Accumulators {
  long long step = 0;  // steps done, transient included
  double energy = 0.0;
  double enstrophy = 0.0;
  double friction = 0.0;
  double sigma = 0.0;
  std::array<double, kDim> log_growth{};  // sums of ln of the growth factors
  long long block_steps = 0;              // steps in the open series block
  double block_sigma = 0.0;
};

// Byte lengths of the appended outputs at the moment of a checkpoint.
struct OutputLengths {
  long long series = 0;
  long long observables = 0;
};

struct RunState {
  Field u;
  Field F;
  std::vector<double> w = std::vector<double>(kDim * kDim);  // tangent vectors
  Accumulators acc;
  OutputLengths lengths;
};

// F(k) and F(-k) = conj(F(k)) for every forced mode.
void set_forcing(const Field& F, const std::vector<ForcedMode>& forcing);

// The initial state of a run: the built-in attractor state, a random state
// from o.seed, or o.state_file; rescaled onto EN in mode 1 and onto Ee in
// mode 3 (a random state is scaled onto EN in modes 0 and 2 as well).
// Throws UsageError naming the file and the problem.
void initial_state(const Field& u, const Options& o);

// Reads the upper half plane from a state file (records "u k1 k2 re im"; the
// records of a checkpoint other than "u" are skipped, so a checkpoint serves
// as a state file) and mirrors it. Mode 1 rescales onto EN, mode 3 onto Ee.
// Refuses a state whose energy or enstrophy is zero, underflows or is not
// finite. Throws UsageError naming the file and the problem.
void read_state_file(const Field& u, const std::string& path, int mode);

// The text of a checkpoint: the run's recipe_lines(), the state, the sums,
// the output lengths and, with the tangent dynamics, the tangent vectors;
// every double as a hex float. Throws NonFiniteError when one is not finite.
std::string checkpoint_text(const RunState& s, const Options& o);

// Restores u, the tangent vectors, the sums and the output lengths from a
// checkpoint of the run that `o` describes. Throws UsageError when the file
// is missing or malformed, when it does not fit `o` (the open series block),
// and when the options it recorded differ from recipe_lines(o).
void read_checkpoint(const std::string& path, RunState& s, const Options& o);

}  // namespace simulate
