// Child processes of the tests: a program run with its arguments in a
// working directory, its standard output and error captured.
//
// How a child ended, in one convention: `status` is its exit status
// (0 ... 255) when it exited and -1 when it did not; `signal` is the signal
// that ended it, 0 when none did. A child that cannot be set up or started
// exits with status 127 and says why on its standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ns48::testing {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;       // exit status 0 ... 255; -1 when the child did not exit
  int signal = 0;        // the signal that ended the child; 0 when none did
  std::string out, err;  // its standard output (when captured) and error
};

// Where a child runs, what its standard streams are and whose rights it has.
// Paths are taken from the test's working directory. A directory converts
// to a launch in it.
struct Launch {
  // In `cwd`; standard output captured, or sent to the file `out` when given.
  Launch(fs::path cwd = ".", fs::path out = {}) : cwd(std::move(cwd)), out(std::move(out)) {}

  fs::path cwd;
  fs::path out;
  fs::path in = "/dev/null";  // standard input
  std::optional<uid_t> user;  // this user id, with the group id of the same number (needs root)
};

// A child process, started by the constructor. One still running when the
// Child goes out of scope is killed (SIGKILL) and reaped.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const Launch& launch = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when no process could be made; wait() then reports status -1.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends `sig` to the child.
  void signal(int sig) const;

  // Waits for the child to end.
  RunResult wait();

  // As wait(), but a child still running after `limit` is killed, and so
  // reported as ended by SIGKILL.
  RunResult wait(std::chrono::seconds limit);

 private:
  // Waits for the child, killing it at `deadline` if there is one.
  RunResult reap(std::optional<std::chrono::steady_clock::time_point> deadline);

  int out_ = -1, err_ = -1;  // the capturing files; out_ is -1 when standard output goes to a file
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Runs `program` with `args` to its end.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Launch& launch = {});

}  // namespace ns48::testing
