// The covariant Lyapunov vectors of a run (--clv): the factors that the
// forward pass, the Lyapunov spectrum's QRs, leaves on disk, and the
// backward pass through them once the run is done, with its outputs.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "run_layout.h"
#include "run_state.h"
#include "solver/clv_store.h"
#include "solver/statistics.h"

namespace simulate {

// The factor files of the forward pass, held open for appending.
class ClvRecorder {
 public:
  // Opens the files of the run in o.out_dir, cut back to what the run had
  // written at the checkpoint `s` comes from (or at step 0). Throws
  // UsageError when a file holds less than that, or is no file of records;
  // WriteError when it cannot be opened. A run whose pass is done (its
  // clv.json written) opens none.
  ClvRecorder(const Options& o, const RunState& s);
  // The same for a run of any dimension (the factors d x d) that has done
  // `steps_done` steps, the QR of the last one still due when qr_due.
  ClvRecorder(const Options& o, long long steps_done, bool qr_due, int dimension);

  // The QR of the Lyapunov vectors due at `step`, as qr_orthonormalise
  // (the same bits, the same return value); inside the pass with the whole
  // factor, multiplied into `product`, which is appended to clv.factors and
  // reset at each point, and the set appended to clv.bases at each snapshot
  // point of the window.
  int orthonormalise(long long step, double* W, double* r, ns48::FactorProduct& product);

  // For a path with a QR of its own: whether the QR due at `step` is inside
  // the pass (its whole factor wanted), and, when it is, its factor R
  // (d x d), multiplied into `product`, which is appended to clv.factors
  // and reset at each point. record returns the point reached at `step`,
  // or -1 between points. Throws WriteError.
  bool inside(long long step) const;
  long long record(long long step, const double* R, ns48::FactorProduct& product);

  // Writes what is buffered to the files. Throws WriteError.
  void flush();

 private:
  void append_basis(const double* W);

  const ClvOptions& c_;
  std::unique_ptr<ns48::FileFactorStore> factors_;
  std::unique_ptr<ns48::RecordFile> bases_;  // only with --clv-vectors
};

// The backward pass of a run whose steps are all done: clv.json, and the
// snapshots of the --clv-vectors in clv/; then the factor files are
// removed unless --clv-keep-factors. Nothing happens when clv.json exists
// (the factor files are removed all the same). Returns false, having
// written nothing, when `stop` becomes non-zero: a resume runs the pass
// again, to the same bits. Throws WriteError, or UsageError when the factor
// files do not hold the whole pass.
bool run_clv_backward(const Options& o, const RunState& s, const volatile std::sig_atomic_t& stop);

// What the backward pass takes of the run: the Lyapunov exponents, whose
// number is the dimension (they decide the subspaces and the splits), and
// the estimates of the run's slowest observables (the reliable rule).
struct ClvSpectrum {
  std::vector<ns48::Estimate> exponents;
  std::vector<ns48::Estimate> slowest;
};
// The Lyapunov spectrum and the slowest observables of a run's estimates.
ClvSpectrum clv_spectrum(const RunEstimates& e);
// The same pass for a run of any dimension that has done `steps_done` steps.
bool run_clv_backward(const Options& o, long long steps_done, const ClvSpectrum& spectrum,
                      const volatile std::sig_atomic_t& stop);

// A few lines on the standard output from the run's finished clv.json:
// the leading growth rate, how many vectors the two backward starts agree
// on, the hyperbolicity angle with and without the near-zero band.
void print_clv_summary(const Options& o);

// The README's entries of the files of the pass.
std::string clv_readme(const Options& o);

}  // namespace simulate
