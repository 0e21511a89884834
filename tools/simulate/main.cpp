// simulate: runs one trajectory of the model and writes its Lyapunov
// spectrum, its contraction-rate series and its observables.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "options.h"
#include "outputs.h"
#include "progress.h"
#include "run_state.h"
#include "simulation.h"

namespace {

using namespace simulate;

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

// SIGINT and SIGTERM end the loop after the current step.
void install_signal_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Everything is checked before the first file is written: the initial state,
// then the directory, then the files of the run.
Options start_new_run(Options o, RunState& s) {
  if (o.state_file.empty()) {
    random_state(s.u, o.seed, o.mode);
  } else {
    read_state_file(s.u, o.state_file, o.mode);
    o.state_file = std::filesystem::absolute(o.state_file).string();
  }
  prepare_new_run_directory(o.out_dir);
  write_file_atomically(o.out_dir, "options", options_file_text(o));
  write_parameter_sheet(o.out_dir, o.mode);
  return o;
}

// The run's options come from its directory; only the counted time may grow.
Options resume_run(const Options& cmd, RunState& s) {
  Options base = cmd;
  base.out_dir = cmd.resume_dir;
  Options o = read_options_file(options_path(base.out_dir), base);
  read_checkpoint(checkpoint_path(o.out_dir), s, o.tangent);
  if (cmd.steps_given) {
    const long long done = s.acc.step - o.transient_steps;
    if (cmd.steps < done)
      throw UsageError("--resume: the run in " + o.out_dir + " has already counted " + std::to_string(done) +
                       " steps, more than the " + std::to_string(cmd.steps) + " asked for");
    o.steps = cmd.steps;
  }
  return o;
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
  return complete ? 0 : 128 + g_stop_signal;
}

int run(const Options& cmd) {
  RunState s;
  const bool resuming = !cmd.resume_dir.empty();
  const Options o = resuming ? resume_run(cmd, s) : start_new_run(cmd, s);
  Appenders out;
  if (resuming) {
    out.reopen(o.out_dir, o.tangent, s.lengths);
    write_file_atomically(o.out_dir, "options", options_file_text(o));
  } else {
    out.create(o.out_dir, o.tangent);
  }
  std::srand(o.seed);  // used only by the first ogs call, at step 0
  Simulation sim(o, s, out);
  if (!resuming) sim.checkpoint();
  Progress progress(s.acc.step, sim.total_steps(), o.quiet);
  const bool complete = sim.run(g_stop_signal, progress);
  return finish(sim, out, progress, o, complete);
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  try {
    const Options cmd = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (cmd.help) {
      std::fputs(help_text().c_str(), stdout);
      return 0;
    }
    return run(cmd);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "simulate: %s\n(simulate --help lists the options)\n", e.what());
    return 2;
  } catch (const WriteError& e) {
    std::fprintf(stderr, "simulate: %s\n", e.what());
    return 1;
  }
}
