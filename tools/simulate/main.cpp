// simulate: runs one trajectory of the model and writes its Lyapunov
// spectrum, its contraction-rate series and its observables.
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
#include "options.h"
#include "outputs.h"
#include "progress.h"
#include "run_directory.h"
#include "run_state.h"
#include "simulation.h"
#include "text.h"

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
// the whole run, and whether it continues from a checkpoint.
struct Start {
  Options o;
  DirectoryLock lock;
  bool resuming;
  bool from_checkpoint;
};

// The initial state is checked before the directory is claimed; the
// options file, written first, marks the directory as holding a run.
Start start_new_run(const Options& cmd, RunState& s) {
  Options o = cmd;
  initial_state(s.u, o);
  if (o.initial == InitialState::kFile)
    o.state_file = recordable_path("--state", fs::absolute(o.state_file).string(), "absolute file name");
  DirectoryLock lock = claim_new_run_directory(o.out_dir);
  remove_leftovers(o.out_dir);
  write_file_atomically(path_in(o.out_dir, kOptionsFile), options_file_text(o));
  return {o, std::move(lock), false, false};
}

// The run's options come from its directory; only the counted time may grow.
// A run stopped before its first checkpoint starts again from step 0.
Start resume_run(const Options& cmd, RunState& s) {
  const std::string& dir = cmd.resume_dir;
  DirectoryLock lock = lock_run_directory(dir);
  remove_leftovers(dir);
  Options base = cmd;
  base.out_dir = dir;
  Options o = read_options_file(path_in(dir, kOptionsFile), base);
  const std::string checkpoint = path_in(dir, kCheckpointFile);
  const bool from_checkpoint = fs::exists(checkpoint);
  if (from_checkpoint) {
    read_checkpoint(checkpoint, s, o);
  } else if (holds_results(dir)) {
    throw UsageError("cannot resume: " + checkpoint + " is missing, but the run in " + dir +
                     " has results; without its checkpoint it cannot continue");
  } else {
    std::fprintf(stderr, "simulate: %s has no checkpoint: the run stopped before its first one; it starts again from step 0\n",
                 dir.c_str());
    initial_state(s.u, o);
  }
  if (cmd.steps_given) o.steps = cmd.steps;
  try {
    check_step_total(o);
  } catch (const UsageError& e) {
    throw UsageError("--resume " + dir + ": " + e.what());
  }
  const long long done = s.acc.step - o.transient_steps;
  if (o.steps < done)
    throw UsageError("--resume: the run in " + dir + " has already counted " + quantity(done, "step") +
                     ", more than the " + std::to_string(o.steps) + " asked for");
  return {o, std::move(lock), true, from_checkpoint};
}

int finish(Simulation& sim, Appenders& out, Progress& progress, const Options& o, bool complete) {
  sim.checkpoint();
  out.close();
  progress.finish();
  if (!complete) {
    const bool term = g_stop_signal == SIGTERM;
    std::fprintf(stderr,
                 "simulate: %s at step %lld of %lld; checkpoint and outputs written to %s; "
                 "continue with: simulate --resume %s\n",
                 term ? "SIGTERM" : "SIGINT", sim.step(), sim.total_steps(), o.out_dir.c_str(), o.out_dir.c_str());
  }
  print_summary(sim.summary(), o, progress.seconds(), progress.steps_per_second(sim.step()));
  if (o.profile) print_profile(sim.profile(), sim.step() - progress.first_step());
  return complete ? kDone : 128 + g_stop_signal;
}

int run(const Options& cmd) {
  RunState s;
  Start start = cmd.resume_dir.empty() ? start_new_run(cmd, s) : resume_run(cmd, s);
  const Options& o = start.o;
  write_readme(o.out_dir, o);
  write_parameter_sheet(o.out_dir, o.mode);
  Appenders out;
  if (start.from_checkpoint)
    out.reopen(o.out_dir, o.tangent, s.lengths);
  else
    out.create(o.out_dir, o.tangent);
  if (start.resuming) write_file_atomically(path_in(o.out_dir, kOptionsFile), options_file_text(o));
  std::srand(o.seed);  // used only by the first ogs call, at step 0
  Simulation sim(o, s, out, start.from_checkpoint);
  if (!start.from_checkpoint) sim.checkpoint();
  Progress progress(s.acc.step, sim.total_steps(), o.quiet, o.out_dir);
  const bool complete = sim.run(g_stop_signal, progress);
  return finish(sim, out, progress, o, complete);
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
  return check_standard_output(run_command_line(std::vector<std::string>(argv + 1, argv + argc)));
}
