// simulate: runs one trajectory of the model and writes its observables,
// every average with its error, its local and Lyapunov exponents and its
// contraction-rate series.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "errors.h"
#include "ns48_version.h"
#include "options.h"
#include "outputs.h"
#include "progress.h"
#include "run_directory.h"
#include "run_format.h"
#include "run_state.h"
#include "scope.h"
#include "simulation.h"
#include "text.h"
#include "truncated_run.h"

namespace {

using namespace simulate;
namespace fs = std::filesystem;

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

// SIGINT and SIGTERM end the loop after the current step. A file grown
// beyond the process's size limit fails its write (status 1, the last
// checkpoint kept) instead of ending the process by SIGXFSZ.
void install_signal_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
}

// A run about to take its first step: its options, its directory held for
// the whole run, its state, and whether it continues from a checkpoint.
struct Start {
  Options o;
  DirectoryLock lock;
  RunState s;
  bool resuming;
  bool from_checkpoint;
};

// The initial state is checked before the directory is claimed; the
// options file, written first, marks the directory as holding a run.
Start start_new_run(const Options& cmd) {
  Options o = cmd;
  RunState s(o);
  initial_state(s.u, o);
  if (o.initial == InitialState::kFile)
    o.state_file = recordable_path("--state", fs::absolute(o.state_file).string(), "absolute file name");
  DirectoryLock lock = claim_new_run_directory(o.out_dir);
  remove_leftovers(o.out_dir);
  write_file_atomically(path_in(o.out_dir, kOptionsFile), options_file_text(o));
  return {o, std::move(lock), std::move(s), false, false};
}

// The run's options come from its directory; only the counted time may grow.
// A run stopped before its first checkpoint starts again from step 0. The
// snapshots after the checkpoint are removed: the resume writes them again.
Start resume_run(const Options& cmd) {
  const std::string& dir = cmd.resume_dir;
  DirectoryLock lock = lock_run_directory(dir);
  remove_leftovers(dir);
  Options o = resumed_options(cmd);
  RunState s(o);
  const std::string checkpoint = path_in(dir, kCheckpointFile);
  const bool from_checkpoint = fs::exists(checkpoint);
  if (from_checkpoint) {
    read_checkpoint(checkpoint, s, o);
    warn_if_elsewhere(s.scope, ns48::reproducibility_scope(), checkpoint);
  } else if (holds_results(dir)) {
    throw UsageError("cannot resume: " + checkpoint + " is missing, but the run in " + dir +
                     " has results; without its checkpoint it cannot continue");
  } else {
    std::fprintf(stderr, "simulate: %s has no checkpoint: the run stopped before its first one; it starts again from step 0\n",
                 dir.c_str());
    initial_state(s.u, o);
  }
  const long long done = counted_steps(s, o);
  if (o.steps < done)
    throw UsageError("--resume: the run in " + dir + " has already counted " + quantity(done, "step") +
                     ", more than the " + std::to_string(o.steps) + " asked for");
  remove_snapshots_after(dir, s.step);
  return {o, std::move(lock), std::move(s), true, from_checkpoint};
}

// The run that a fatal condition of the library would end.
const Simulation* g_simulation = nullptr;
const Options* g_options = nullptr;

// The library has printed its message and will end the process with its
// status: say which step failed and what is kept. The state in the middle
// of a step is not consistent, so no checkpoint is written here.
void on_library_fatal(const char* message, int status) {
  if (g_simulation == nullptr) return;
  const long long step = g_simulation->step() + 1;
  std::fprintf(stderr,
               "simulate: the solver library stopped the run in %s during step %lld (t = %.17g): \"%s\" (exit "
               "status %d). A state in the middle of a step is not consistent, so no checkpoint is written; %s "
               "intact: continue from it with: simulate --resume %s\n",
               g_options->out_dir.c_str(), step, static_cast<double>(step) * kStep, message, status,
               g_simulation->last_checkpoint().c_str(), g_options->out_dir.c_str());
}

int finish(Simulation& sim, Appenders& out, Progress& progress, const Options& o, bool complete) {
  sim.checkpoint(complete);
  out.close();
  progress.finish();
  if (!complete) {
    const bool term = g_stop_signal == SIGTERM;
    std::fprintf(stderr,
                 "simulate: %s at step %lld of %lld; checkpoint and outputs written to %s; "
                 "continue with: simulate --resume %s\n",
                 term ? "SIGTERM" : "SIGINT", sim.step(), sim.total_steps(), o.out_dir.c_str(), o.out_dir.c_str());
  }
  print_summary(o, sim.estimates(), sim.counted(), sim.wall_time());
  if (o.profile) print_profile(sim.profile(), sim.step() - progress.first_step(), has_lyapunov(o.spectra));
  return complete ? kDone : 128 + g_stop_signal;
}

// The truncation of the run in `dir`, as its options file records it.
int recorded_truncation(const Options& cmd) {
  return resumed_options(cmd).truncation;
}

int run(const Options& cmd) {
  if (cmd.truncation != 3) return run_truncated(cmd, g_stop_signal);
  if (!cmd.resume_dir.empty() && fs::exists(path_in(cmd.resume_dir, kOptionsFile)) && recorded_truncation(cmd) != 3)
    return resume_truncated(cmd, g_stop_signal);
  Start start = cmd.resume_dir.empty() ? start_new_run(cmd) : resume_run(cmd);
  const Options& o = start.o;
  RunState& s = start.s;
  write_readme(o.out_dir, o);
  write_run_format(o.out_dir);
  write_parameter_sheet(o.out_dir, o.mode);
  Appenders out;
  if (start.from_checkpoint)
    out.reopen(o.out_dir, o, s.lengths);
  else
    out.create(o.out_dir, o);
  if (start.resuming) write_file_atomically(path_in(o.out_dir, kOptionsFile), options_file_text(o));
  std::srand(o.seed);  // used only by the local spectrum's first ogs call, at step 0
  Progress progress(s.step, o.transient_steps + o.steps, o.quiet, o.out_dir, o.progress_seconds);
  Simulation sim(o, s, out, start.from_checkpoint, progress);
  if (start.from_checkpoint)
    sim.write_summary(false);
  else
    sim.checkpoint(false);
  g_simulation = &sim;
  g_options = &o;
  bool complete = sim.run(g_stop_signal, progress);
  if (complete && o.clv.on) {
    sim.checkpoint(false);  // a stop in the backward pass resumes into it, not into the steps
    complete = run_clv_backward(o, s, g_stop_signal);
  }
  g_simulation = nullptr;
  const int status = finish(sim, out, progress, o, complete);
  if (complete && o.clv.on) print_clv_summary(o);
  return status;
}

int report(const char* what, int status) {
  std::fprintf(stderr, "simulate: %s\n", what);
  return status;
}

// Every failure ends here with a message and the status --help documents.
int run_command_line(const std::vector<std::string>& args) {
  try {
    const Options cmd = parse_command_line(args);
    if (cmd.help) {
      std::fputs(help_text().c_str(), stdout);
      return kDone;
    }
    if (cmd.version) {
      std::printf("simulate %s (commit %s)\n", NS48_VERSION, NS48_COMMIT);
      return kDone;
    }
    if (cmd.run_format) {
      const auto description = cmd.truncation != 3 ? truncated_run_format_json(cmd) : run_format_json();
      std::printf("%s\n", description.dump(2).c_str());
      return kDone;
    }
    return run(cmd);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "simulate: %s\n(simulate --help lists the options)\n", e.what());
    return kBadInput;
  } catch (const WriteError& e) {
    return report(e.what(), kSystemFailure);
  } catch (const NonFiniteError& e) {
    return report(e.what(), kNonFinite);
  } catch (const BusyError& e) {
    return report(e.what(), kBusy);
  } catch (const DegenerateError& e) {
    return report(e.what(), kDegenerate);
  } catch (const std::bad_alloc&) {
    return report("out of memory", kSystemFailure);
  } catch (const fs::filesystem_error& e) {
    return report(e.what(), kSystemFailure);
  } catch (const std::exception& e) {
    return report((std::string("unexpected error: ") + e.what()).c_str(), kSystemFailure);
  } catch (...) {
    return report("unexpected error", kSystemFailure);
  }
}

// The summary is the run's report: losing it is a failure.
int check_standard_output(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  report(format("cannot write the standard output: %s", std::strerror(errno)).c_str(), kSystemFailure);
  return status == kDone ? kSystemFailure : status;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  ns48::set_fatal_handler(on_library_fatal);
  return check_standard_output(run_command_line(std::vector<std::string>(argv + 1, argv + argc)));
}
